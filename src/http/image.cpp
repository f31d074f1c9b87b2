#include "http/image.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sidecar.hpp"
#include "text.hpp"

namespace http::image {

namespace fs = std::filesystem;

namespace {

// One code point at s[i] (its length in `len`); invalid bytes count as one
// non-blank byte.
char32_t code_point(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return v;
}

std::string strip_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = code_point(s, i, len);
    if (!text::is_white_space(cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

json::Value option(std::string_view title, std::string_view def, std::initializer_list<std::pair<const char*, const char*>> list) {
  json::Value options = json::Value::array();
  for (const auto& [value, label] : list) options.push_back(json::Value::array({value, label}));
  return {{"default", def}, {"optionsList", std::move(options)}, {"title", title}, {"type", "enum"}};
}

double number_or(const json::Value& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

double member_number(const json::Value& obj, const char* name) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(name);
  return it == obj.end() ? 0.0 : number_or(*it, 0.0);
}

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

}  // namespace

std::variant<OcrRequest, std::string> read_request(std::string_view body) {
  OcrRequest request;
  try {
    json::Reader r(body);
    r.begin_object("struct OcrRequest");
    bool seen_base64 = false, seen_options = false, seen_image = false;
    std::string key;
    while (r.next_member(key)) {
      if (key == "base64") {
        if (seen_base64) r.fail("duplicate field `base64`");
        seen_base64 = true;
        if (r.peek() != json::Token::String) r.fail_type("a string");
        request.base64 = r.read_string();
      } else if (key == "options") {
        if (seen_options) r.fail("duplicate field `options`");
        seen_options = true;
        request.options = r.read_any();
      } else if (key == "image") {
        if (seen_image) r.fail("duplicate field `image`");
        seen_image = true;
        if (r.peek() == json::Token::Null) {
          r.read_null();
        } else if (r.peek() == json::Token::String) {
          request.image = r.read_string();
        } else {
          r.fail_type("a string");
        }
      } else {
        r.skip_value();
      }
    }
    r.finish();
  } catch (const json::Error& e) {
    return std::string(e.what());
  }
  return request;
}

std::optional<std::string> decode_base64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a letter after "="
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
    // Canonical: the bits that padding leaves unused are zero.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

std::variant<std::string, std::string_view> decode_image(const OcrRequest& request) {
  std::string_view source;
  if (!request.base64.empty()) {
    source = request.base64;
  } else if (request.image) {
    source = *request.image;
  } else {
    return kMissingImage;
  }
  // A data URL keeps only its payload (up to a second comma, if any).
  if (size_t comma = source.find(','); comma != std::string_view::npos) {
    source.remove_prefix(comma + 1);
    source = source.substr(0, source.find(','));
  }
  auto bytes = decode_base64(strip_white_space(source));
  if (!bytes) return kBadBase64;
  return std::move(*bytes);
}

Response ocr(const ApiState& state, const OcrRequest& request) {
  auto started = std::chrono::steady_clock::now();
  int64_t epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  double timestamp = epoch_ms > 0 ? static_cast<double>(epoch_ms) / 1000.0 : 0.0;
  auto reply = [&](int code, json::Value data) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return json_reply({{"code", code}, {"data", std::move(data)}, {"time", elapsed}, {"timestamp", timestamp}});
  };

  auto decoded = decode_image(request);
  if (auto* message = std::get_if<std::string_view>(&decoded)) return reply(kCodeFailed, *message);
  const std::string& bytes = std::get<std::string>(decoded);

  fs::path file = state.uploads_dir / fmt::format("ocr-{}.img", text::uuid_v4_hex());
  if (auto error = create_folder(state.uploads_dir)) {
    return code_reply(kCodeFailed, fmt::format("无法准备临时目录：{}", *error));
  }
  {
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
      int err = errno != 0 ? errno : EIO;
      return code_reply(kCodeFailed, fmt::format("无法写入临时文件：{}", text::os_error(err)));
    }
  }
  auto remove_file = [&] {
    std::error_code ignored;
    fs::remove(file, ignored);
  };

  std::string path = file.string();
  auto layout = state.sidecar->call("layout.auto", {{"image", path}, {"pageIndex", 1}});
  if (!layout) {
    remove_file();
    return reply(kCodeFailed, layout.error().display());
  }
  auto page = state.sidecar->call("ocr.page", {{"image", path}, {"layout", std::move(layout).value()}, {"pageIndex", 1}});
  remove_file();
  if (!page) return reply(kCodeFailed, page.error().display());
  const json::Value& result = page.value();

  json::Value kept = json::Value::array();
  if (result.is_object() && result.contains("lines") && result["lines"].is_array()) {
    for (const auto& line : result["lines"]) {
      if (!line.is_object() || !line.contains("text") || !line["text"].is_string()) continue;
      if (text::is_blank(line["text"].get_ref<const std::string&>())) continue;
      kept.push_back(line_entry(line));
    }
  }
  if (kept.empty()) return reply(kCodeNoText, "未识别到文本");

  bool as_text = request.options.is_object() && request.options.contains("data.format") &&
                 request.options["data.format"] == "text";
  if (as_text) {
    bool has_text = result.contains("text") && result["text"].is_string();
    return reply(kCodeOk, has_text ? result["text"] : json::Value(""));
  }
  return reply(kCodeOk, std::move(kept));
}

json::Value get_options() {
  return {
      {"data.format", option("数据返回格式", "dict", {{"dict", "含有位置等信息的原始字典"}, {"text", "纯文本"}})},
      {"ocr.language", option("语言/模型库", "tibetan", {{"tibetan", "藏文 / Tibetan"}, {"vl", "多语言 / 混排"}})},
      {"tbpu.parser", option("排版解析方案", "multi_para",
                             {{"multi_para", "多栏-按自然段换行"},
                              {"multi_line", "多栏-总是换行"},
                              {"multi_none", "多栏-无换行"},
                              {"single_para", "单栏-按自然段换行"},
                              {"single_none", "单栏-无换行"},
                              {"none", "不做处理"}})},
  };
}

}  // namespace http::image
