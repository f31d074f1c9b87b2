#include "store/view_state.hpp"

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace view_state {

namespace {

constexpr std::string_view kTarget = "kelsa_ocr_lib::view_state";
constexpr std::string_view kShareText = "原图与文本的分隔比例必须是 0.2 到 0.8 之间的数";
constexpr std::string_view kFoldedText = "侧栏是否收起必须是 true 或 false";

// Two saves share the temporary file's name: one at a time.
std::mutex g_save_mutex;

// One member that could not be used: where it is and why.
struct Problem {
  std::string member;
  std::string_view text;
};

// A share as stored or sent: none for null, else a number within the bounds.
std::optional<std::optional<double>> read_share(const json::Value& value) {
  if (value.is_null()) return std::optional<double>();
  if (!value.is_number()) return std::nullopt;
  double share = value.get<double>();
  if (!(share >= kMinShare && share <= kMaxShare)) return std::nullopt;
  return share;
}

// Reads the members of an object into `state`; a wrong one keeps its
// default and is answered. Members this program does not know are skipped,
// so that a later program may add some without this one losing the rest.
std::vector<Problem> read_members(const json::Value& record, ViewState& state) {
  std::vector<Problem> problems;
  if (auto splits = record.find("splits"); splits != record.end() && !splits->is_null()) {
    if (!splits->is_object()) {
      problems.push_back({"splits", kShareText});
    } else {
      const std::pair<std::string_view, std::optional<double> ViewState::*> axes[] = {
          {"row", &ViewState::row_split}, {"column", &ViewState::column_split}};
      for (const auto& [axis, share] : axes) {
        auto member = splits->find(axis);
        if (member == splits->end()) continue;
        if (auto read = read_share(*member)) {
          state.*share = *read;
        } else {
          problems.push_back({fmt::format("splits.{}", axis), kShareText});
        }
      }
    }
  }
  if (auto folded = record.find("sidebarFolded"); folded != record.end()) {
    if (folded->is_boolean()) {
      state.sidebar_folded = folded->get<bool>();
    } else {
      problems.push_back({"sidebarFolded", kFoldedText});
    }
  }
  return problems;
}

void warn_unusable(const fs::path& file, std::string_view reason) {
  logging::warn(kTarget, "界面状态文件不可用，改用默认布局",
                {{"file", text::lossy_utf8(file.string())}, {"error", reason}});
}

}  // namespace

json::Ordered to_record(const ViewState& state) {
  auto share = [](const std::optional<double>& s) { return s ? json::Ordered(*s) : json::Ordered(); };
  json::Ordered splits = json::Ordered::object();
  splits["row"] = share(state.row_split);
  splits["column"] = share(state.column_split);
  json::Ordered record = json::Ordered::object();
  record["splits"] = std::move(splits);
  record["sidebarFolded"] = state.sidebar_folded;
  return record;
}

kelsa::Result<ViewState> from_record(const json::Value& record) {
  ViewState state;
  if (!record.is_object()) return kelsa::Error(kelsa::ErrorKind::Invalid, std::string(kShareText));
  std::vector<Problem> problems = read_members(record, state);
  if (!problems.empty()) return kelsa::Error(kelsa::ErrorKind::Invalid, std::string(problems.front().text));
  return state;
}

ViewState load(const fs::path& dir) {
  fs::path file = dir / std::string(kFileName);
  std::string content;
  // Regular files only: a pipe or a device there would hold up the start.
  if (int err = files::read_file(file, content, {.limit = kMaxFileBytes + 1, .regular_only = true})) {
    if (err != ENOENT) warn_unusable(file, text::os_error(err));
    return {};
  }
  if (content.size() > kMaxFileBytes) {
    warn_unusable(file, fmt::format("larger than {} bytes", kMaxFileBytes));
    return {};
  }
  if (!text::is_valid_utf8(content)) {
    warn_unusable(file, "stream did not contain valid UTF-8");
    return {};
  }
  json::Value record;
  try {
    record = json::parse(content);
  } catch (const json::Error& e) {
    warn_unusable(file, e.what());
    return {};
  }
  if (!record.is_object()) {
    warn_unusable(file, fmt::format("invalid type: {}, expected struct ViewState", json::unexpected(record)));
    return {};
  }
  ViewState state;
  for (const Problem& problem : read_members(record, state)) {
    logging::warn(kTarget, "界面状态文件中的一项不可用，该项改用默认值",
                  {{"file", text::lossy_utf8(file.string())}, {"member", problem.member}, {"error", problem.text}});
  }
  return state;
}

kelsa::Status save(const fs::path& dir, const ViewState& state) {
  auto failed = [](int errnum) {
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法保存界面状态：{}", text::os_error(errnum)), errnum);
  };
  std::lock_guard lock(g_save_mutex);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed(ec.value());
  fs::path target = dir / std::string(kFileName);
  if (int err = files::replace_atomically(target, dir / ".view.json.tmp", json::pretty(to_record(state)))) {
    return failed(err);
  }
  return {};
}

}  // namespace view_state
