/*
 * Turns the JSON bytes of a stored job into a JobRecord, with its pages nested inside.
 * read_record_parts drives the parse and hands one json::Reader down to the page, dimension and
 * enum readers, so each must consume exactly its own value before it returns. The object readers
 * share one loop: a member name becomes its index in a name table, unknown names are skipped, and
 * a bit in `seen` marks each known one. After the loop that mask is tested against the members the
 * object must have.
 */
#include "store/jobs.hpp"

#include "store/jobs_internal.hpp"

namespace jobs {

// ---------------------------------------------------------------------------
// The strict record reader

OcrMode read_ocr_mode(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_ocr_mode(s)) return *v;
  // Nothing is returned after this call, so it must not come back. The names here only serve the
  // report: parse_ocr_mode decides what is accepted, and a new mode has to be added to both.
  json::unknown_variant(r, s, {"tibetan", "books", "paddle"});
}

namespace {

JobState read_state(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_job_state(s)) return *v;
  json::unknown_variant(r, s, {"queued", "running", "done", "failed", "cancelled"});
}

JobKind read_kind(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_job_kind(s)) return *v;
  json::unknown_variant(r, s, {"pdf", "image"});
}


// The order matters: index 0 goes to width, any other to height.
constexpr std::string_view kDimensionMembers[] = {"width", "height"};

PageDimensions read_dimensions(json::Reader& r) {
  PageDimensions d;
  uint32_t seen = 0;
  r.begin_object("struct PageDimensions");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kDimensionMembers);
    if (i < 0) {
      // The value must still be consumed, or the next call to next_member would start in the
      // middle of it.
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kDimensionMembers[i]);
    (i == 0 ? d.width : d.height) = r.read_f64();
  }
  // Bits 0 and 1: width and height are both required. With width alone `seen` is 0b01 and the
  // check fails.
  json::require_members(r, seen, 0b11, kDimensionMembers);
  return d;
}

constexpr std::string_view kPageMembers[] = {"index", "state",      "text",         "lines",
                                             "error", "dimensions", "segmentation", "edited"};
// Must keep the order of kPageMembers, since the index found there is cast to this enum: "error"
// is at 4, and so is P_Error.
enum PageMember { P_Index, P_State, P_Text, P_Lines, P_Error, P_Dimensions, P_Segmentation, P_Edited };

// With `keep` false the page's text, lines, dimensions and segmentation are
// checked as strictly but not kept: the store reads thousands of records at
// opening and keeps only what it needs of them in memory.
PageResult read_page(json::Reader& r, bool keep) {
  PageResult p;
  uint32_t seen = 0;
  r.begin_object("struct PageResult");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kPageMembers);
    if (i < 0) {
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kPageMembers[i]);
    switch (static_cast<PageMember>(i)) {
      case P_Index: p.index = r.read_u32(); break;
      case P_State: p.state = read_state(r); break;
      case P_Text:
        if (keep) {
          p.text = r.read_string();
        } else {
          // Unlike skip_value, this still insists on a string.
          r.skip_string();
        }
        break;
      case P_Lines:
        if (keep) {
          p.lines = r.read_any();
        } else {
          r.skip_value();
        }
        break;
      case P_Error: p.error = json::read_optional_string(r); break;
      case P_Dimensions:
        if (r.peek() == json::Token::Null) {
          r.read_null();
          p.dimensions.reset();
        } else {
          p.dimensions = read_dimensions(r);
          // Read first and dropped after, so that a bad width or height is refused even when the
          // dimensions are not kept.
          if (!keep) p.dimensions.reset();
        }
        break;
      case P_Segmentation:
        // Null leaves the segmentation empty, just as a missing member does.
        if (r.peek() == json::Token::Null) {
          r.read_null();
          p.segmentation.reset();
        } else if (keep) {
          p.segmentation = r.read_any();
        } else {
          r.skip_value();
        }
        break;
      case P_Edited: p.edited = r.read_bool(); break;
    }
  }
  // Only index and state are required; other absent members keep the defaults of PageResult.
  json::require_members(r, seen, (1u << P_Index) | (1u << P_State), kPageMembers);
  return p;
}

constexpr std::string_view kRecordMembers[] = {
    "id",        "owner",      "accountFingerprint", "name",  "kind", "mode",  "state",    "createdAt",
    "updatedAt", "totalPages", "donePages",          "pages", "text", "error", "expiresAt"};
// Follows kRecordMembers name for name; inserting in one without the other would send values to
// the wrong fields.
enum RecordMember {
  R_Id,
  R_Owner,
  R_Account,
  R_Name,
  R_Kind,
  R_Mode,
  R_State,
  R_Created,
  R_Updated,
  R_Total,
  R_Done,
  R_Pages,
  R_Text,
  R_Error,
  R_Expires
};
// Leaves out the account, mode, pages, text and error: a record without them still loads, with the
// defaults of JobRecord.
constexpr uint32_t kRequiredRecordMembers = (1u << R_Id) | (1u << R_Owner) | (1u << R_Name) | (1u << R_Kind) |
                                            (1u << R_State) | (1u << R_Created) | (1u << R_Updated) | (1u << R_Total) |
                                            (1u << R_Done) | (1u << R_Expires);

}  // namespace

JobRecord read_record_parts(std::string_view bytes, bool keep_contents) {
  json::Reader r(bytes, 127);
  JobRecord rec;
  uint32_t seen = 0;
  r.begin_object("struct JobRecord");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kRecordMembers);
    if (i < 0) {
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kRecordMembers[i]);
    switch (static_cast<RecordMember>(i)) {
      case R_Id: rec.id = r.read_string(); break;
      case R_Owner: rec.owner = r.read_string(); break;
      case R_Account: rec.account_fingerprint = json::read_optional_string(r); break;
      case R_Name: rec.name = r.read_string(); break;
      case R_Kind: rec.kind = read_kind(r); break;
      case R_Mode: rec.mode = read_ocr_mode(r); break;
      case R_State: rec.state = read_state(r); break;
      case R_Created: rec.created_at = r.read_string(); break;
      case R_Updated: rec.updated_at = r.read_string(); break;
      case R_Total: rec.total_pages = r.read_u32(); break;
      case R_Done: rec.done_pages = r.read_u32(); break;
      case R_Pages:
        r.begin_array();
        while (r.has_next_item()) rec.pages.push_back(read_page(r, keep_contents));
        break;
      case R_Text:
        if (keep_contents) {
          rec.text = r.read_string();
        } else {
          r.skip_string();
        }
        break;
      // No member holds the error's kind, so a record read back has the message but error_kind as
      // JobRecord starts it.
      case R_Error: rec.error = json::read_optional_string(r); break;
      case R_Expires: rec.expires_at = r.read_i64(); break;
    }
  }
  json::require_members(r, seen, kRequiredRecordMembers, kRecordMembers);
  r.finish();
  return rec;
}

JobRecord read_record(std::string_view bytes) { return read_record_parts(bytes, true); }

}  // namespace jobs
