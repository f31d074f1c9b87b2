// The account commands: connecting the desktop program to a web account by
// key or by e-mail login, disconnecting it, and its status. After every change
// of the stored key the settings' account fingerprint follows it and the OCR
// worker is stopped, so that the next engine call starts one with the new key
// in its environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"

namespace account {

// The login's whole exchange, connecting to reading the reply body.
constexpr std::chrono::seconds kLoginTimeout{15};
constexpr std::string_view kLoginPath = "/api/ocr/desktop/login";
constexpr std::string_view kDesktopName = "Kelsa OCR 桌面";
// The largest login reply that is read; a real one is a few hundred bytes.
constexpr size_t kLoginReplyCap = 64 * 1024;

// The base URL a login goes to: the given one trimmed, else the default; then
// without trailing "/".
std::string login_base_url(const std::optional<std::string>& api_url);

// Asks the account service at `base` for a desktop key. Throws account::Error
// with the text the page shows ("无法连接登录服务：{}", the service's own error,
// "邮箱或密码错误", "登录服务未返回有效凭证", "接口地址必须是 https 或本机 http").
// Neither the password nor the returned key is logged.
std::string request_desktop_key(const std::string& base, std::string_view email, std::string_view password,
                                std::chrono::milliseconds timeout = kLoginTimeout);

}  // namespace account

namespace commands {

host::CommandReply account_status(const Context& c, const Args& a);
host::CommandReply save_desktop_key(const Context& c, const Args& a);
host::CommandReply clear_desktop_key(const Context& c, const Args& a);
host::CommandReply login_desktop_account(const Context& c, const Args& a);

}  // namespace commands
