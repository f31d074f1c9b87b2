// What the book store's files share between themselves and the public face does not
// show: the id form and the limits on titles and contents.
#pragma once

#include <cstddef>
#include <string_view>

namespace books {

inline constexpr std::string_view kIdPrefix = "book_";
inline constexpr size_t kMaxTitleChars = 240;
inline constexpr size_t kMaxTocEntries = 200;
inline constexpr size_t kMaxAutoToc = 200;

}  // namespace books
