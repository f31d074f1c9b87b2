// Logging the desktop program in by e-mail: one exchange with the account
// service that returns a desktop key.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/account.hpp"
#include "net/net_client.hpp"
#include "base/text.hpp"

namespace account {

namespace {

// The service's own message, shown as it is, up to a length a notice can
// hold: its first 200 characters.
std::string bounded(const std::string& message) {
  constexpr size_t kMaxChars = 200;
  size_t chars = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) continue;
    if (++chars > kMaxChars) return message.substr(0, i) + "…";
  }
  return message;
}

kelsa::Error refused(std::string message) { return kelsa::Error(kelsa::ErrorKind::Refused, std::move(message)); }

kelsa::Error failed(std::string message) { return kelsa::Error(kelsa::ErrorKind::Failed, std::move(message)); }

}  // namespace

std::string login_base_url(const std::optional<std::string>& api_url) {
  std::string_view base = api_url ? text::trim(*api_url) : std::string_view();
  if (base.empty()) base = kDefaultApiUrl;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

kelsa::Result<std::string> request_desktop_key(const std::string& base, std::string_view email,
                                               std::string_view password, std::chrono::milliseconds timeout) {
  std::string url = join_api(base, kLoginPath);
  // The password must never travel in the clear to another host: the same
  // address rule as for the stored key. A URL that does not parse at all is
  // left to the client, which names the fault.
  if (net::parse_url(url) && !is_allowed_api_url(base)) return refused("接口地址必须是 https 或本机 http");

  json::Ordered body = json::Ordered::object();
  body["email"] = std::string(text::trim(email));
  body["name"] = kDesktopName;
  body["password"] = std::string(password);
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"accept", "application/json"}, {"content-type", "application/json"}};
  request.body = json::compact(body);
  request.timeout = timeout;
  // A real reply is a few hundred bytes: a bigger one is not read into memory.
  request.max_body = kLoginReplyCap;

  auto outcome = net::perform(request);
  if (!outcome) {
    const net::ExchangeFailure& failure = outcome.error();
    if (!failure.after_headers) return failed(fmt::format("无法连接登录服务：{}", failure.message));
    if (failure.kind == kelsa::ErrorKind::TooLarge) return refused("登录服务的回复过大，已拒绝读取");
    // Whatever the status said, a reply cut short says nothing of the account.
    return failed(fmt::format("登录服务的回复没有完整收到：{}", failure.message));
  }
  net::Reply& reply = *outcome;
  const int status = reply.status;
  const std::string reply_body = std::move(reply.body);
  // A redirect is not followed (the password would go with it): it is no
  // answer about the account, and most likely a wrong address.
  if (status >= 300 && status <= 399) {
    return refused(fmt::format("登录服务把请求转到了别处（{}），请检查接口地址", status));
  }

  json::Value parsed = json::Value::object();
  try {
    if (!reply_body.empty()) parsed = json::parse(reply_body);
  } catch (const json::Error&) {
    parsed = json::Value::object();
  }
  auto member = [&](const char* name) -> const json::Value* {
    if (!parsed.is_object()) return nullptr;
    auto it = parsed.find(name);
    return it != parsed.end() && it->is_string() ? &*it : nullptr;
  };
  if (status < 200 || status > 299) {
    if (const json::Value* error = member("error")) return refused(bounded(error->get<std::string>()));
    return refused("邮箱或密码错误");
  }
  const json::Value* secret = member("secret");
  if (!secret) return failed("登录服务未返回有效凭证");
  return secret->get<std::string>();
}

}  // namespace account
