// The local HTTP API on a free loopback port over a fresh job store and the
// HTTP fake worker, and a raw client that writes requests byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/account.hpp"
#include "base/env.hpp"
#include "support/fake_worker.hpp"
#include "http/http.hpp"
#include "store/jobs/jobs.hpp"
#include "base/json.hpp"
#include "engine/sidecar.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "base/text.hpp"
#include "support/job_totals.hpp"

namespace testing_support {

namespace fs = std::filesystem;

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
  json::Value json() const { return json::parse(body); }
};

// Parses one response from `data` at `pos` (Content-Length framing only).
inline std::optional<RawResponse> parse_response(const std::string& data, size_t& pos) {
  size_t end = data.find("\r\n\r\n", pos);
  if (end == std::string::npos) return std::nullopt;
  RawResponse r;
  std::string head = data.substr(pos, end - pos);
  r.status = std::stoi(head.substr(9, 3));
  size_t line = head.find("\r\n");
  size_t length = 0;
  while (line != std::string::npos) {
    size_t next = head.find("\r\n", line + 2);
    std::string h = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = h.substr(colon + 2);
    if (name == "content-length") length = std::stoul(value);
    r.headers.emplace_back(name, value);
    line = next;
  }
  if (data.size() < end + 4 + length) return std::nullopt;
  r.body = data.substr(end + 4, length);
  pos = end + 4 + length;
  return r;
}

// Connects to 127.0.0.1:port, writes `request` as it stands, ends the
// sending side and returns every byte read until the server closes.
inline std::string send_raw(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::thread writer([fd, &request] {
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Nothing more comes: a server waiting for the rest of a request sees the end.
    ::shutdown(fd, SHUT_WR);
  });
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fd);
  return data;
}

// send_raw's responses, 100 Continue skipped.
inline std::vector<RawResponse> send_all(uint16_t port, const std::string& request) {
  std::string data = send_raw(port, request);
  std::vector<RawResponse> out;
  size_t pos = 0;
  while (auto r = parse_response(data, pos)) {
    if (r->status != 100) out.push_back(std::move(*r));
  }
  return out;
}

inline RawResponse send_one(uint16_t port, const std::string& request) {
  auto all = send_all(port, request);
  return all.empty() ? RawResponse{} : all.front();
}

inline std::string post(std::string_view path, std::string_view content_type, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, content_type, body.size(), body);
}
inline std::string get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target);
}

inline std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A job store, an engine bridge over the HTTP fake worker, the API state and
// a server on a free port for it (its thread lives until the test ends).
struct ApiWorld {
  TempDir tmp{"kelsa-http"};
  fs::path data_dir;
  fs::path engine_log;
  // The fake worker's request log, for this world's workers only.
  std::optional<ScopedEnv> log_variable;
  std::shared_ptr<account::AccountStore> account;
  std::shared_ptr<jobs::JobStore> jobs;
  std::shared_ptr<sidecar::Sidecar> sidecar;
  std::shared_ptr<http::ApiState> state;
  uint16_t port = 0;
  std::jthread server;

  explicit ApiWorld(http::ServerLimits limits = {}) {
    data_dir = tmp.path / "data";
    fs::path engine_dir = tmp.path / "engine";
    install_fake_worker("http_worker.py", engine_dir);
    engine_log = tmp.path / "engine.log";
    log_variable.emplace("KELSA_FAKE_LOG", engine_log.string());
    account = std::make_shared<account::AccountStore>(tmp.path / "app" / "desktop-key.json");
    jobs = jobs::JobStore::open_for_owner(data_dir / "jobs", "local");
    sidecar = sidecar::Sidecar::with_account(engine_dir, "/usr/bin/python3", account);
    state = std::make_shared<http::ApiState>();
    state->jobs = jobs;
    state->sidecar = sidecar;
    state->owner = "local";
    state->uploads_dir = data_dir / "uploads";
    state->account = account;
    state->settings_dir = tmp.path / "app";
    auto bound = http::Listener::bind_loopback(0);
    EXPECT_TRUE(bound) << bound.error().message();
    port = bound->port();
    server = std::jthread([l = std::make_shared<http::Listener>(std::move(bound).value()), h = http::router(state),
                           limits](std::stop_token stop) mutable { l->serve(std::move(h), limits, stop); });
  }

  // The server stops before the engine closes, as at the program's end: a
  // route still waiting for the engine ends when its call is cut short.
  ~ApiWorld() {
    server.request_stop();
    sidecar->close();
    server.join();
  }

  RawResponse send(const std::string& request) { return send_one(port, request); }
  RawResponse post_json(std::string_view path, const std::string& body) {
    return send(post(path, "application/json", body));
  }

  // The engine methods asked for so far, with their params.
  std::vector<json::Value> engine_calls() {
    std::vector<json::Value> out;
    std::ifstream in(engine_log);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }

  // A job put straight into the store.
  jobs::JobRecord make_job(jobs::JobState state_, uint32_t pages, std::string name = "scan.pdf") {
    jobs::JobRecord r;
    r.id = "job_" + text::uuid_v4_hex();
    r.owner = "local";
    r.name = std::move(name);
    r.state = state_;
    r.created_at = r.updated_at = jobs::now_iso();
    r.total_pages = pages;
    for (uint32_t i = 1; i <= pages; ++i) {
      jobs::PageResult p;
      p.index = i;
      p.state = state_ == jobs::JobState::Done ? jobs::JobState::Done : jobs::JobState::Queued;
      p.text = state_ == jobs::JobState::Done ? fmt::format("page {} text", i) : "";
      r.pages.push_back(std::move(p));
    }
    if (state_ == jobs::JobState::Done) {
      r.done_pages = pages;
      testing_support::refresh_totals(r);
    }
    return jobs->create(r);
  }
};

}  // namespace testing_support
