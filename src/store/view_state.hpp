// How the page was last laid out: the image's share of the proofing screen
// in each arrangement and whether the sidebar is folded, kept in view.json in
// the application directory so that they outlive the program.
//
// Not in settings.json: an older program reading a settings file with a
// member it does not know sets the whole file aside as damaged, and losing
// the user's settings over a dragged separator is no trade. This file is
// read forgivingly instead: whatever in it is wrong takes its default (and
// is logged), the rest is kept, and nothing is ever moved aside.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace view_state {

// The bounds of the image's share that the page's split allows.
inline constexpr double kMinShare = 0.2;
inline constexpr double kMaxShare = 0.8;

struct ViewState {
  // The image's share beside its text ("row") and above it ("column"); none
  // until the user moves that split (the page then lays the image out itself).
  std::optional<double> row_split;
  std::optional<double> column_split;
  bool sidebar_folded = false;
  bool operator==(const ViewState&) const = default;
};

inline constexpr std::string_view kFileName = "view.json";
// A few dozen bytes in use; anything near the cap is not ours.
inline constexpr size_t kMaxFileBytes = 64 * 1024;

// The page's form, which is also the file's: every member present, null for
// a share never moved.
json::Ordered to_record(const ViewState& state);
// A state the page sends: each member may be absent (a share also null), and
// members this program does not know are ignored. Refuses (ErrorKind::Invalid)
// with the page's text ("原图与文本的分隔比例必须是 0.2 到 0.8 之间的数",
// "侧栏是否收起必须是 true 或 false").
kelsa::Result<ViewState> from_record(const json::Value& record);

// view.json in `dir`. Never fails: a missing, unreadable, oversized or
// malformed file gives the defaults, a wrong member its own default; each
// logs a warning (a missing file does not).
ViewState load(const std::filesystem::path& dir);
// Writes view.json in `dir` atomically, creating `dir` first. Fails with
// ErrorKind::Os, "无法保存界面状态：{}".
[[nodiscard]] kelsa::Status save(const std::filesystem::path& dir, const ViewState& state);

}  // namespace view_state
