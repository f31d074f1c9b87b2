#include "engine/engine_reply.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/text.hpp"

namespace sidecar {

namespace {

struct RpcError {
  std::string code;
  std::string message;
  // What the failure means for a second try; a word this program does not
  // know (or a value that is no word) leaves it unsaid, as an older engine
  // does, and the line stays readable.
  std::optional<kelsa::FailureKind> kind;
};

struct ResponseFields {
  uint64_t id = 0;
  bool ok = false;
  json::Value result;
  std::optional<RpcError> error;
};

constexpr json::Field<RpcError> kRpcErrorFields[] = {
    {"code", true, [](json::Reader& r, RpcError& e) { e.code = r.read_string(); }},
    {"message", true, [](json::Reader& r, RpcError& e) { e.message = r.read_string(); }},
    {"kind", false,
     [](json::Reader& r, RpcError& e) {
       json::Value word = r.read_any();
       if (word.is_string()) e.kind = kelsa::parse_failure_kind(word.get_ref<const std::string&>());
     }},
};

constexpr json::Field<ResponseFields> kResponseFields[] = {
    {"id", true, [](json::Reader& r, ResponseFields& f) { f.id = r.read_u64(); }},
    {"ok", true, [](json::Reader& r, ResponseFields& f) { f.ok = r.read_bool(); }},
    {"result", false, [](json::Reader& r, ResponseFields& f) { f.result = r.read_any(); }},
    {"error", false,
     [](json::Reader& r, ResponseFields& f) {
       if (r.peek() == json::Token::Null) {
         r.read_null();
         return;
       }
       RpcError error;
       json::read_fields(r, error, kRpcErrorFields, "struct RpcError");
       f.error = std::move(error);
     }},
};

ResponseFields read_response(std::string_view line) {
  json::Reader r(line);
  ResponseFields out;
  json::read_fields(r, out, kResponseFields, "struct RpcResponse");
  r.finish();
  return out;
}

// At most this much of a line the worker wrote goes into a log entry or an
// error text.
constexpr size_t kLineExcerptBytes = 300;

}  // namespace

// The bridge's failures are made here, beside the reader that makes most of
// them, so that the reader stands alone (its fuzz target links no bridge).
namespace errors {

namespace {

// The message leads with what failed, the cause kept apart as well.
kelsa::Error caused(kelsa::ErrorKind kind, std::string_view lead, std::string cause) {
  std::string message = std::string(lead) + cause;
  return kelsa::Error::with_cause(kind, std::move(message), std::move(cause));
}

}  // namespace

kelsa::Error not_started() { return kelsa::Error(kelsa::ErrorKind::NotStarted, "OCR 引擎进程未启动"); }
kelsa::Error exited(std::string cause) {
  return caused(kelsa::ErrorKind::Exited, "OCR 引擎进程已退出：", std::move(cause));
}
kelsa::Error timeout() { return kelsa::Error(kelsa::ErrorKind::Timeout, "OCR 引擎响应超时"); }
kelsa::Error pipe(int errnum) { return kelsa::Error::from_errno(errnum, "OCR 引擎通信失败：", kelsa::ErrorKind::Pipe); }
kelsa::Error rpc(std::string code, std::string message, std::optional<kelsa::FailureKind> kind) {
  return kelsa::Error::with_code(kelsa::ErrorKind::Rpc, std::move(code), std::move(message)).with_failure(kind);
}
kelsa::Error bad_response(std::string cause) {
  return caused(kelsa::ErrorKind::BadResponse, "OCR 引擎返回了无法解析的响应：", std::move(cause));
}

}  // namespace errors

kelsa::Result<EngineReply> read_reply(std::string_view line) {
  ResponseFields response;
  try {
    response = read_response(line);
  } catch (const json::Error& e) {
    // The reader's message may quote the line too.
    return errors::bad_response(fmt::format("{}: {}", excerpt(e.what()), excerpt(line)));
  }
  if (response.ok) return EngineReply{response.id, std::move(response.result)};
  if (response.error) {
    RpcError& e = *response.error;
    return EngineReply{response.id, errors::rpc(std::move(e.code), std::move(e.message), e.kind)};
  }
  return EngineReply{response.id, errors::rpc("UNKNOWN", "引擎返回了失败但没有错误信息")};
}

bool is_stray(std::string_view line) {
  for (char ch : line) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    return ch != '{';
  }
  return false;
}

std::string excerpt(std::string_view line) {
  std::string shown = text::lossy_utf8(line.substr(0, std::min(line.size(), kLineExcerptBytes + 4)));
  if (line.size() <= kLineExcerptBytes) return shown;
  size_t cut = std::min(kLineExcerptBytes, shown.size());
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
  shown.resize(cut);
  return fmt::format("{}…（共 {} 字节）", shown, line.size());
}

}  // namespace sidecar
