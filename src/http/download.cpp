// POST /api/doc/download and GET /api/doc/download/{key}: a done job's
// results written as files into its "export" folder, and served by a key
// that lives in memory until the program ends.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/files.hpp"
#include "http/doc.hpp"
#include "store/jobs.hpp"
#include "store/job_paths.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"
#include "export/zip.hpp"

namespace http::doc {

namespace fs = std::filesystem;

namespace {

Response failed(std::string_view message) { return code_reply(kCodeFailed, message); }

struct KeyEntry {
  std::string path;
  std::string name;
};

// The download keys: added by each successful download, never removed.
std::mutex g_keys_mutex;
std::map<std::string, KeyEntry, std::less<>> g_keys;

bool write_text(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

std::string page_sections(const jobs::JobRecord& job) {
  std::string out;
  for (size_t i = 0; i < job.pages.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += fmt::format("[Page {}]\n{}", job.pages[i].index, job.pages[i].text);
  }
  return out;
}

std::string csv(const jobs::JobRecord& job) {
  std::string out = "page,text\n";
  for (size_t i = 0; i < job.pages.size(); ++i) {
    if (i > 0) out += "\n";
    std::string quoted;
    for (char c : job.pages[i].text) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    out += fmt::format("{},\"{}\"", job.pages[i].index, quoted);
  }
  return out;
}

std::string jsonl(const jobs::JobRecord& job) {
  std::string out;
  for (size_t i = 0; i < job.pages.size(); ++i) {
    if (i > 0) out += "\n";
    out += json::compact(
        json::Value{{"lines", job.pages[i].lines}, {"page", job.pages[i].index}, {"text", job.pages[i].text}});
  }
  return out;
}

}  // namespace

std::string file_stem(std::string_view name) {
  // The last component, as a path reads it: trailing "/" and "/." ignored.
  for (;;) {
    if (!name.empty() && name.back() == '/') {
      name.remove_suffix(1);
    } else if (name.size() >= 2 && name.substr(name.size() - 2) == "/.") {
      name.remove_suffix(2);
    } else {
      break;
    }
  }
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "ocr";
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

json::Value line_boxes(const json::Value& lines) {
  json::Value boxes = json::Value::array();
  if (!lines.is_array()) return boxes;
  for (const auto& line : lines) {
    if (!line.is_object() || !line.contains("bbox")) continue;
    auto t = line.find("text");
    std::string text = t != line.end() && t->is_string() ? t->get<std::string>() : std::string();
    if (text::is_blank(text)) continue;
    const json::Value& bbox = line["bbox"];
    auto num = [&](const char* k) {
      if (!bbox.is_object()) return 0.0;
      auto it = bbox.find(k);
      return it != bbox.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    boxes.push_back({{"h", num("h")}, {"text", text}, {"w", num("w")}, {"x", num("x")}, {"y", num("y")}});
  }
  return boxes;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Response download(const ApiState& state, const json::Value& body, std::string_view origin) {
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string() ||
      body["id"].get_ref<const std::string&>().empty()) {
    return failed("缺少 id 参数");
  }
  const std::string& id = body["id"].get_ref<const std::string&>();
  jobs::JobRecord job;
  try {
    job = state.jobs->get(id, state.owner);
  } catch (const jobs::StoreError& e) {
    return failed(e.display());
  }
  if (job.state != jobs::JobState::Done) return failed("任务尚未成功结束");

  // Each format once: a second copy would be a second ZIP entry of the
  // same name, which unzip stops to ask about.
  std::vector<std::string> formats;
  if (body.contains("file_types") && body["file_types"].is_array()) {
    for (const auto& f : body["file_types"]) {
      if (f.is_string() && std::find(formats.begin(), formats.end(), f.get<std::string>()) == formats.end()) {
        formats.push_back(f.get<std::string>());
      }
    }
  }
  if (formats.empty()) formats.push_back("txtPlain");
  // The two texts, and the two PDFs, share an extension: when both of a pair
  // are asked for, the second of each gets a name of its own.
  auto wanted = [&](std::string_view f) { return std::find(formats.begin(), formats.end(), f) != formats.end(); };
  const std::string plain_ext = wanted("txt") ? ".plain.txt" : ".txt";
  const std::string layered_ext = wanted("pdfOneLayer") ? ".layered.pdf" : ".pdf";

  // The job's own folder, by the id the store has just vouched for.
  fs::path job_dir = state.jobs->job_dir(job.id);
  fs::path export_dir = job_paths::export_dir(job_dir);
  if (auto error = create_folder(export_dir)) return failed(fmt::format("无法创建导出目录：{}", *error));
  std::string stem = file_stem(job.name);

  std::vector<fs::path> files;
  for (const std::string& format : formats) {
    std::string content;
    std::string ext;
    if (format == "txt") {
      content = page_sections(job), ext = ".txt";
    } else if (format == "txtPlain") {
      content = job.text, ext = plain_ext;
    } else if (format == "md") {
      content = job.text, ext = ".md";
    } else if (format == "csv") {
      content = csv(job), ext = ".csv";
    } else if (format == "jsonl") {
      content = jsonl(job), ext = ".jsonl";
    } else if (format == "pdfLayered" || format == "pdfOneLayer") {
      json::Value images = json::Value::array(), texts = json::Value::array(), boxes = json::Value::array();
      for (const auto& page : job.pages) {
        fs::path image = job_paths::page_file(job_dir, page.index);
        std::error_code ec;
        if (!fs::is_regular_file(image, ec)) return failed("页面图片缺失，无法生成 PDF");
        images.push_back(image.string());
        texts.push_back(page.text);
        boxes.push_back(line_boxes(page.lines));
      }
      fs::path pdf = export_dir / (stem + (format == "pdfLayered" ? layered_ext : ".pdf"));
      auto r = state.sidecar->call_with_timeout("export.pdf",
                                                {{"boxes", std::move(boxes)},
                                                 {"images", std::move(images)},
                                                 {"output", pdf.string()},
                                                 {"texts", std::move(texts)}},
                                                std::chrono::seconds(600));
      if (!r) return failed(r.error().display());
      files.push_back(pdf);
      continue;
    } else {
      return failed(fmt::format("暂不支持导出格式：{}", format));
    }
    fs::path file = export_dir / (stem + ext);
    if (write_text(file, content)) files.push_back(file);
  }
  if (files.empty()) return failed("没有生成任何文件");

  fs::path deliver = files.front();
  if (files.size() > 1) {
    deliver = export_dir / (stem + ".zip");
    if (std::error_code ec = zip::write_zip(deliver, files)) {
      return failed(fmt::format("打包失败：{}", text::os_error(ec.value())));
    }
  }
  std::string key = text::uuid_v4_hex();
  std::string name = deliver.filename().string();
  {
    std::lock_guard lock(g_keys_mutex);
    g_keys.emplace(key, KeyEntry{deliver.string(), name});
  }
  // A whole URL: clients written for the peer API fetch the link as it stands.
  return json_reply({{"code", kCodeOk}, {"data", fmt::format("{}/api/doc/download/{}", origin, key)}, {"name", name}});
}

Response download_file(const std::string& key) {
  KeyEntry entry;
  {
    std::lock_guard lock(g_keys_mutex);
    auto it = g_keys.find(key);
    if (it == g_keys.end()) return Response::text(404, "下载链接不存在或已过期");
    entry = it->second;
  }
  std::string bytes;
  if (int err = files::read_file(entry.path, bytes)) {
    return Response::text(404, fmt::format("文件读取失败：{}", text::os_error(err)));
  }
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "application/octet-stream"});
  r.headers.push_back(
      {"content-disposition", fmt::format("attachment; filename*=UTF-8''{}", percent_encode(entry.name))});
  r.body = std::move(bytes);
  return r;
}

}  // namespace http::doc
