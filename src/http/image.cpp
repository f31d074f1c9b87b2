/*
 * Recognises one picture within the request itself. The decoded bytes go into a temporary file,
 * because the engine is given a path, and the layout from its first call is fed to a second one
 * that reads the text. The file must outlive both calls and is removed once the engine has
 * finished with it. Blank lines are then dropped, and what is left decides between a text reply
 * and the no-text code.
 */
#include "http/image.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/sidecar.hpp"
#include "base/text.hpp"

namespace http::image {

namespace fs = std::filesystem;

namespace {

double number_or(const json::Value& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

// Gives 0 for a missing member, a non-number or a value that is no object, so an incomplete box
// still yields four corners.
double member_number(const json::Value& obj, const char* name) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(name);
  return it == obj.end() ? 0.0 : number_or(*it, 0.0);
}

// The caller must have checked that `line` is an object with a "text" member, which is read here
// unchecked. The box becomes four corners from (x, y) round to (x, y + h): x 10, y 20, w 100, h 30
// gives [10,20], [110,20], [110,50], [10,50].
json::Value line_entry(const json::Value& line) {
  json::Value bbox = line.contains("bbox") ? line["bbox"] : json::Value();
  double x = member_number(bbox, "x"), y = member_number(bbox, "y");
  double w = member_number(bbox, "w"), h = member_number(bbox, "h");
  auto point = [](double a, double b) { return json::Value::array({a, b}); };
  double score = line.contains("score") ? number_or(line["score"], 1.0) : 1.0;
  return {{"box", json::Value::array({point(x, y), point(x + w, y), point(x + w, y + h), point(x, y + h)})},
          {"end", "\n"},
          {"score", score},
          {"text", line["text"]}};
}

// The lines of the engine's page that hold text, as the reply lists them.
json::Value text_lines(const json::Value& result) {
  // A result of another shape leaves this array empty, which ocr() answers like a page without
  // text.
  json::Value kept = json::Value::array();
  if (!result.is_object() || !result.contains("lines") || !result["lines"].is_array()) return kept;
  for (const auto& line : result["lines"]) {
    if (!line.is_object() || !line.contains("text") || !line["text"].is_string()) continue;
    if (text::is_blank(line["text"].get_ref<const std::string&>())) continue;
    kept.push_back(line_entry(line));
  }
  return kept;
}

// Writes the image into a file of its own in the uploads folder, for the
// engine to read: its path, or the reply's text.
kelsa::Result<fs::path> save_image(const ApiState& state, const std::string& bytes) {
  // A fresh name for each call keeps simultaneous requests from overwriting each other's image.
  fs::path file = state.uploads_dir / fmt::format("ocr-{}.img", text::uuid_v4_hex());
  if (kelsa::Status made = create_folder(state.uploads_dir); !made) {
    const kelsa::Error& e = made.error();
    return kelsa::Error(e.kind(), fmt::format("无法准备临时目录：{}", e.message()), e.os_error());
  }
  // A stream need not set errno, so an old value is cleared first, and EIO stands in when none was
  // set.
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may show only here; the stream is therefore checked
  // afterwards.
  if (out) out.close();
  if (!out) {
    int err = errno != 0 ? errno : EIO;
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法写入临时文件：{}", text::os_error(err)), err);
  }
  return file;
}

}  // namespace

Response ocr(const ApiState& state, const OcrRequest& request) {
  // Elapsed time comes from the steady clock, which a change of the system time cannot disturb.
  // The wall clock serves only the timestamp, in seconds: 1700000000123 ms becomes 1700000000.123.
  auto started = std::chrono::steady_clock::now();
  int64_t epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  double timestamp = epoch_ms > 0 ? static_cast<double>(epoch_ms) / 1000.0 : 0.0;
  auto reply = [&](int code, json::Value data) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return json_reply({{"code", code}, {"data", std::move(data)}, {"time", elapsed}, {"timestamp", timestamp}});
  };

  kelsa::Result<std::string> decoded = decode_image(request);
  if (!decoded) return reply(kCodeFailed, decoded.error().message());
  const std::string& bytes = *decoded;

  kelsa::Result<fs::path> saved = save_image(state, bytes);
  if (!saved) return code_reply(kCodeFailed, saved.error().message());
  const fs::path& file = *saved;
  auto remove_file = [&] {
    std::error_code ignored;
    fs::remove(file, ignored);
  };

  std::string path = file.string();
  auto layout = state.sidecar->call("layout.auto", {{"image", path}, {"pageIndex", 1}}, state.stop);
  if (!layout) {
    remove_file();
    return reply(kCodeFailed, layout.error().message());
  }
  auto page = state.sidecar->call(
      "ocr.page", {{"image", path}, {"layout", std::move(layout).value()}, {"pageIndex", 1}}, state.stop);
  // Removed before the outcome is looked at, so that success and failure both pass here.
  remove_file();
  if (!page) return reply(kCodeFailed, page.error().message());
  const json::Value& result = page.value();

  json::Value kept = text_lines(result);
  if (kept.empty()) return reply(kCodeNoText, "未识别到文本");

  // The text form needs exactly "text"; any other value, or none, gives the list of lines.
  bool as_text = request.options.is_object() && request.options.contains("data.format") &&
                 request.options["data.format"] == "text";
  if (as_text) {
    // The engine's own page text is returned, not the kept lines joined.
    bool has_text = result.contains("text") && result["text"].is_string();
    return reply(kCodeOk, has_text ? result["text"] : json::Value(""));
  }
  return reply(kCodeOk, std::move(kept));
}

json::Value get_options() {
  return {
      {"data.format", enum_option("数据返回格式", "dict", {{"dict", "含有位置等信息的原始字典"}, {"text", "纯文本"}})},
      {"ocr.language", enum_option("语言/模型库", "tibetan", {{"tibetan", "藏文 / Tibetan"}, {"vl", "多语言 / 混排"}})},
      {"tbpu.parser", enum_option("排版解析方案", "multi_para",
                                  {{"multi_para", "多栏-按自然段换行"},
                                   {"multi_line", "多栏-总是换行"},
                                   {"multi_none", "多栏-无换行"},
                                   {"single_para", "单栏-按自然段换行"},
                                   {"single_none", "单栏-无换行"},
                                   {"none", "不做处理"}})},
  };
}

}  // namespace http::image
