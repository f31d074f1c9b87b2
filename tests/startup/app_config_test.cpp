/*
 * Checks how a request path is turned into an asset from a table of Brotli streams, with its
 * content and MIME type, and which addresses may be opened outside the program. The lookup tests
 * compress their own contents and build the table from them, so each served body is compared after
 * a full round trip. The MIME and address tests need no table and call their functions directly.
 */
#include "startup/app_config.hpp"

#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace {

std::vector<unsigned char> compress(std::string_view s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  // `size` goes in as the room available and comes back as the length written, so the buffer is
  // cut to it afterwards.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Each asset is built from a pointer into the buffers of `files`. That list is therefore completed
// first and must stay unchanged while `assets` is in use.
struct Table {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
  std::vector<app_config::Asset> assets;
  explicit Table(std::vector<std::pair<std::string, std::string>> contents) {
    for (auto& [path, body] : contents) files.emplace_back(path, compress(body));
    for (auto& [path, data] : files) assets.push_back({path, data.data(), data.size()});
  }
};

}  // namespace

TEST(AssetLookup, PathTableWithBrotliRoundTrip) {
  std::string big(300000, 'x');
  // Changing every seventh letter keeps the content from being one long run, so bytes lost or
  // moved in decompression would show.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  Table t({{"index.html", "<!doctype html><title>Kelsa OCR</title>"},
           {"assets/index-AbC12345.js", big},
           {"guide.html", "guide page"},
           {"docs/index.html", "docs index"},
           {"中文.txt", "藏文 བོད"},
           {"empty.css", ""}});
  struct Case {
    const char* request;
    const char* served;
  };
  // The path is tried as it stands, without a trailing slash and with percent signs decoded, then
  // with `.html` and as a folder with `index.html`. What matches nothing gets the main page,
  // including `/%FF`, which does not decode to valid UTF-8.
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"index.html", "index.html"},
      {"/assets/index-AbC12345.js", "assets/index-AbC12345.js"},
      {"/assets/index-AbC12345.js/", "assets/index-AbC12345.js"},
      {"/assets/index-%41bC12345.js", "assets/index-AbC12345.js"},
      {"/guide", "guide.html"},
      {"/docs", "docs/index.html"},
      {"/docs/", "docs/index.html"},
      {"/%E4%B8%AD%E6%96%87.txt", "中文.txt"},
      {"/empty.css", "empty.css"},
      {"/missing.js", "index.html"},
      {"/assets", "index.html"},
      {"/%FF", "index.html"},
  };
  for (const Case& c : cases) {
    auto served = app_config::lookup(t.assets, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
  }
  auto js = app_config::lookup(t.assets, "/assets/index-AbC12345.js");
  EXPECT_EQ(js->bytes, big);
  EXPECT_EQ(js->mime, "text/javascript; charset=utf-8");
  // The name is also found when the request carries it unescaped.
  EXPECT_EQ(app_config::lookup(t.assets, "/中文.txt")->bytes, "藏文 བོད");
  // An empty file is served as an empty body and is not mistaken for a missing one.
  EXPECT_EQ(app_config::lookup(t.assets, "/empty.css")->bytes, "");
}

TEST(AssetLookup, EmptyTableAndDamagedStream) {
  // Without any assets there is no main page to fall back on, so the answer is empty.
  EXPECT_FALSE(app_config::lookup({}, "/"));
  auto good = compress("hello world, hello world");
  std::vector<unsigned char> truncated(good.begin(), good.end() - 2);
  std::vector<unsigned char> trailing = good;
  // The stream itself is complete, but a byte after its end still makes the whole input invalid.
  trailing.push_back(0);
  EXPECT_EQ(app_config::brotli_decompress(good), "hello world, hello world");
  EXPECT_FALSE(app_config::brotli_decompress(truncated));
  EXPECT_FALSE(app_config::brotli_decompress(trailing));
  std::vector<app_config::Asset> damaged = {{"index.html", truncated.data(), truncated.size()}};
  // A damaged main page gives no answer at all rather than the part that could be decoded.
  EXPECT_FALSE(app_config::lookup(damaged, "/"));
}

TEST(AssetLookup, MimeTypesByExtension) {
  // Upper case in an extension makes no difference. A dot in a folder name, as in `dir.v2/README`,
  // does not count as one, and unknown or missing extensions get the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-DuBjgzK0.js", "text/javascript; charset=utf-8"},
      {"assets/index-DcfGH931.css", "text/css; charset=utf-8"},
      {"assets/logo-xxi25bTa.png", "image/png"},
      {"assets/NotoSerifTibetan-Regular-1_sQ0-kC.ttf", "font/ttf"},
      {"assets/x.woff2", "font/woff2"},
      {"assets/icon.SVG", "image/svg+xml"},
      {"photo.JPEG", "image/jpeg"},
      {"data.json", "application/json"},
      {"README", "application/octet-stream"},
      {"dir.v2/README", "application/octet-stream"},
      {"archive.tar.zst", "application/octet-stream"},
  };
  for (auto [path, mime] : cases) EXPECT_EQ(app_config::mime_type(path), mime) << path;
}

TEST(OpenerScope, OnlyWebMailAndPhoneAddresses) {
  for (const char* url : {"http://example.org/", "https://example.org/a?b#c", "mailto:a@b.c", "tel:+8610",
                          "HTTPS://EXAMPLE.ORG", "http://"}) {
    EXPECT_TRUE(app_config::url_allowed(url)) << url;
  }
  // Among these are near misses of the allowed forms: a longer scheme, a single slash and a
  // leading space.
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/index.html", "ftp://x/", "httpx://a", "http:/a",
        " https://a", "", "/tmp/a.html", "data:text/html,hi", "ocr-page://localhost/a/1", "smb://host/share"}) {
    EXPECT_FALSE(app_config::url_allowed(url)) << url;
  }
}
