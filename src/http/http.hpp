// The local HTTP API: other programs on this computer recognise images and
// documents through it, and the account web page hands over a desktop key.
// Its routes, members and result codes follow the Umi-OCR HTTP API, so that
// tools written for that API work against this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "json.hpp"

namespace jobs { class JobStore; }
namespace sidecar { class Sidecar; }
namespace account { class AccountStore; }

namespace http {

inline constexpr std::string_view kLogTarget = "kelsa_ocr_lib::http";

// Result codes of the JSON replies.
inline constexpr int kCodeOk = 100;
inline constexpr int kCodeNoText = 101;
inline constexpr int kCodeFailed = 902;

// Shared by every route; built once at start-up and never changed.
struct ApiState {
  std::shared_ptr<jobs::JobStore> jobs;
  std::shared_ptr<sidecar::Sidecar> sidecar;
  std::string owner;
  // "uploads" of the data directory; made by the routes that write there.
  std::filesystem::path uploads_dir;
  // Used only by the pairing callback.
  std::shared_ptr<account::AccountStore> account;
  std::optional<std::filesystem::path> settings_dir;
};

// Binds 127.0.0.1:port and serves for ever; returns only the bind error text.
std::string serve(std::shared_ptr<const ApiState> state, uint16_t port);

// The route table over the state: answers one request.
Handler router(std::shared_ptr<const ApiState> state);

// The JSON reply of every route: compact, members in sorted order at every
// level, status 200.
Response json_reply(const json::Value& body);
// {"code": code, "data": data}
Response code_reply(int code, json::Value data);

// Web pairing. The callback stores a key only when the request carries a
// pairing state that this program issued and has not yet seen used: without
// it, any web page the user visits could send the browser here with a key of
// its own and connect the program to another account (and another service
// address, which the engine would then send the user's work to).
namespace pairing {
// Lifetime of an issued state.
inline constexpr std::chrono::minutes kStateLifetime{15};
// A new state (32 hexadecimal digits) for the pairing link.
std::string issue_state();
// True when `state` was issued, is not expired, and was not used; uses it up.
bool redeem_state(std::string_view state);
}  // namespace pairing

// GET /api/auth/pair with the query already split (framework checks done).
Response pair_callback(const ApiState& state, const std::string& key, const std::optional<std::string>& api,
                       const std::optional<std::string>& pair_state);

// Creates `dir` with its missing ancestors; the system error text on failure
// (a file in its place counts as EEXIST, which create_directories misses).
std::optional<std::string> create_folder(const std::filesystem::path& dir);

// application/x-www-form-urlencoded decoding ("+" is a blank); none when a
// decoded text is not UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

}  // namespace http
