// Print support for the pecha layout: the Tibetan font the page embeds into
// its printable document, and writing that document where the user chose.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/host.hpp"
#include "base/result.hpp"

namespace preview {

// The largest printable document accepted, in bytes of UTF-8.
constexpr size_t kMaxHtmlBytes = 20'000'000;

// engine_dir/fonts/NotoSerifTibetan-Regular.ttf in standard, padded Base64.
// Read afresh each call. Fails with "无法读取藏文字体：{}".
kelsa::Result<std::string> pecha_font(const std::filesystem::path& engine_dir);

// Writes `html` to `path` (creating missing parent folders, replacing an
// existing file) and returns `path` unchanged. Opens nothing: the page asks
// the system opener to show the file afterwards. Fails, checked in this
// order, "打印文件超出大小限制", "无法创建目录：{}", "无法写入打印文件：{path}
// 是{kind}，不是普通文件" (a pipe, a device), "无法写入打印文件：{}".
kelsa::Result<std::string> save_and_open_html(const std::string& path, std::string_view html);

}  // namespace preview
