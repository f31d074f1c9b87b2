// POST /api/ocr against the HTTP fake worker: image decoding, the reply
// forms, the engine's failures and the temporary image file.
#include <gtest/gtest.h>

#include "http/image.hpp"
#include "base/text.hpp"
#include "support/http_world.hpp"

namespace {

using testing_support::ApiWorld;
using testing_support::base64;
namespace fs = std::filesystem;

// Two layers are checked apart: the strict decoder, which refuses whatever is not canonical
// base64, and the request's image reader over it, which first takes off a data-URL prefix and
// white space.
TEST(HttpImage, Base64Decoding) {
  // No value means refused, while an empty string is a successful decode of nothing. In "YR==" the
  // R is 17, binary 010001: its top two bits complete the "a", and the four left over are 0001
  // instead of zero, so only "YQ==" may spell "a".
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YQ", std::nullopt},  // padding missing
      {"YQ===", std::nullopt},  // too much padding
      {"YR==", std::nullopt},  // unused bits set
      {"YWJ=", std::nullopt},  // unused bits set
      {"Y=Q=", std::nullopt},  // letter after "="
      {"YQ==YWJj", std::nullopt},  // "=" before the end
      {"-_-_", std::nullopt},  // URL-safe alphabet
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::base64_decode(c.text), c.bytes) << c.text;

  // Folds both outcomes into one string; the "bytes:" prefix keeps an empty image ("bytes:")
  // distinct from an error message.
  auto decode = [](const char* base64, std::optional<std::string> image = std::nullopt) {
    http::image::OcrRequest r;
    r.base64 = base64;
    r.image = std::move(image);
    auto out = http::image::decode_image(r);
    if (!out) return out.error().message();
    return "bytes:" + *out;
  };
  EXPECT_EQ(decode("data:image/png;base64,YWJj"), "bytes:abc");
  EXPECT_EQ(decode(" Y W\r\n\tJ j\u3000"), "bytes:abc");  // any Unicode white space
  // Of a data URL, only what stands between the first comma and the second is decoded.
  EXPECT_EQ(decode("data:,YWJj,rest"), "bytes:abc");
  EXPECT_EQ(decode("data:image/png;base64,"), "bytes:");
  EXPECT_EQ(decode(""), "缺少 base64 参数");
  // An `image` that is present counts even when empty; only its absence beside an empty `base64`
  // is a missing parameter. When both carry something, `base64` wins.
  EXPECT_EQ(decode("", std::string()), "bytes:");
  EXPECT_EQ(decode("", std::string("YQ==")), "bytes:a");
  EXPECT_EQ(decode("YWJj", std::string("YQ==")), "bytes:abc");
  EXPECT_EQ(decode("YQ"), "base64 解码失败");
}

// The script travels as the image itself: its JSON is the payload, and the fake worker plays the
// outcome it describes. Null options leave the member out of the body.
std::string ocr_body(const json::Value& script, const json::Value& options = nullptr, std::string prefix = "") {
  json::Value body{{"base64", prefix + base64(json::compact(script))}};
  if (!options.is_null()) body["options"] = options;
  return json::compact(body);
}

TEST(HttpImage, RecognisesAndShapesTheLines) {
  ApiWorld w;
  // One line for each rule: white space alone and a text that is no string are dropped; a
  // coordinate that is no number, or is missing, becomes 0; a score missing or not a number
  // becomes 1.0; a bbox that is no object gives an all-zero box.
  json::Value lines = json::parse(R"([
    {"text":"ཀ་ཁ","score":0.9,"bbox":{"x":10,"y":20,"w":100,"h":30}},
    {"text":"  \n","score":0.1,"bbox":{"x":0,"y":0,"w":1,"h":1}},
    {"text":" ག ","bbox":{"x":"1","y":2.5}},
    {"text":5},
    {"text":"ང","score":"high","bbox":[1,2,3,4]}
  ])");
  json::Value script{{"result", {{"text", "ཀ་ཁ\nག"}, {"lines", lines}}}};

  auto r = w.post_json("/api/ocr", ocr_body(script));
  ASSERT_EQ(r.status, 200);
  json::Value reply = r.json();
  EXPECT_EQ(reply["code"], 100);
  EXPECT_TRUE(reply["time"].is_number_float());
  EXPECT_GT(reply["timestamp"].get<double>(), 1.7e9);
  // Boxes are corners, clockwise from the top left: x 10 with w 100 gives 110, y 20 with h 30
  // gives 50. Texts keep their outer spaces.
  EXPECT_EQ(json::compact(reply["data"]),
            R"([{"box":[[10.0,20.0],[110.0,20.0],[110.0,50.0],[10.0,50.0]],"end":"\n","score":0.9,"text":"ཀ་ཁ"},)"
            R"({"box":[[0.0,2.5],[0.0,2.5],[0.0,2.5],[0.0,2.5]],"end":"\n","score":1.0,"text":" ག "},)"
            R"({"box":[[0.0,0.0],[0.0,0.0],[0.0,0.0],[0.0,0.0]],"end":"\n","score":1.0,"text":"ང"}])");

  // The engine was asked for the layout, then the page with that layout.
  auto calls = w.engine_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "layout.auto");
  EXPECT_EQ(calls[0]["params"]["pageIndex"], 1);
  std::string image = calls[0]["params"]["image"];
  EXPECT_EQ(fs::path(image).parent_path(), w.data_dir / "uploads");
  EXPECT_EQ(fs::path(image).filename().string().size(), std::string("ocr-.img").size() + 32);
  EXPECT_EQ(calls[1]["method"], "ocr.page");
  EXPECT_EQ(calls[1]["params"]["image"], image);
  EXPECT_EQ(calls[1]["params"]["layout"]["seen"], true);
  // Both calls named the image file, yet it is gone once the reply has arrived.
  EXPECT_TRUE(fs::is_empty(w.data_dir / "uploads"));

  // The text form only for exactly "text" under the dotted key.
  struct Case {
    const char* options;
    bool text;
  } cases[] = {{R"({"data.format":"text"})", true},
               {R"({"data.format":"dict"})", false},
               {R"({"data.format":"TEXT"})", false},
               {R"({"data":{"format":"text"}})", false},
               {R"(["data.format","text"])", false}};
  for (const auto& c : cases) {
    json::Value data = w.post_json("/api/ocr", ocr_body(script, json::parse(c.options))).json()["data"];
    EXPECT_EQ(data.is_string(), c.text) << c.options;
  }
  // The text form is the engine's own text, not the lines joined: "ང" is among the lines but not
  // here.
  EXPECT_EQ(w.post_json("/api/ocr", ocr_body(script, json::parse(R"({"data.format":"text"})"))).json()["data"],
            "ཀ་ཁ\nག");
  // With usable lines but no text, the text form is an empty string rather than the no-text
  // message.
  json::Value no_text{{"result", {{"lines", lines}}}};
  EXPECT_EQ(w.post_json("/api/ocr", ocr_body(no_text, json::parse(R"({"data.format":"text"})"))).json()["data"], "");

  // A data-URL prefix and a bare payload give the same answer.
  EXPECT_EQ(w.post_json("/api/ocr", ocr_body(script, nullptr, "data:image/png;base64,")).json()["data"], reply["data"]);
  EXPECT_TRUE(fs::is_empty(w.data_dir / "uploads"));
}

TEST(HttpImage, NoTextAndFailures) {
  ApiWorld w;
  auto code_data = [&](const std::string& body) {
    json::Value v = w.post_json("/api/ocr", body).json();
    return std::make_pair(v["code"].get<int>(), v["data"]);
  };
  json::Value blank{{"result", {{"text", ""}, {"lines", {{{"text", " \u3000"}}}}}}};
  EXPECT_EQ(code_data(ocr_body(blank)), std::make_pair(101, json::Value("未识别到文本")));
  EXPECT_EQ(code_data(ocr_body(blank, json::parse(R"({"data.format":"text"})"))),
            std::make_pair(101, json::Value("未识别到文本")));
  // The lines alone decide whether there was text: without them the reply is 101, though the
  // engine gave "x".
  EXPECT_EQ(code_data(ocr_body({{"result", {{"text", "x"}}}})), std::make_pair(101, json::Value("未识别到文本")));

  // The first script fails the layout call, the second the page call; either message reaches the
  // client unchanged.
  EXPECT_EQ(code_data(ocr_body({{"layout_error", "版面分析失败"}})), std::make_pair(902, json::Value("版面分析失败")));
  EXPECT_EQ(code_data(ocr_body({{"error", "识别失败"}})), std::make_pair(902, json::Value("识别失败")));
  EXPECT_EQ(code_data(R"({"base64":"YQ"})"), std::make_pair(902, json::Value("base64 解码失败")));
  EXPECT_EQ(code_data(R"({"image":null})"), std::make_pair(902, json::Value("缺少 base64 参数")));
  // Failed requests must clean up their image file too.
  EXPECT_TRUE(fs::is_empty(w.data_dir / "uploads"));

  // A file where the uploads folder belongs: no time members.
  fs::remove_all(w.data_dir / "uploads");
  // The folder has to be removed first, as a file cannot be written over a directory.
  testing_support::write_file(w.data_dir / "uploads", "not a folder");
  auto r = w.post_json("/api/ocr", ocr_body(blank));
  json::Value refused = r.json();
  EXPECT_EQ(refused.size(), 2u) << r.body;
  EXPECT_EQ(refused["code"], 902);
  EXPECT_EQ(refused["data"].get<std::string>().rfind("无法准备临时目录：", 0), 0u) << r.body;
}

}  // namespace
