// The local HTTP API: other programs on this computer recognise images and
// documents through it, and the account web page hands over a desktop key.
// Its routes, members and result codes follow the Umi-OCR HTTP API, so that
// tools written for that API work against this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace jobs {
class JobStore;
}
namespace sidecar {
class Sidecar;
}
namespace account {
class AccountStore;
}

namespace http {

inline constexpr std::string_view kLogTarget = "kelsa_ocr_lib::http";

// Result codes of the JSON replies.
inline constexpr int kCodeOk = 100;
inline constexpr int kCodeNoText = 101;
inline constexpr int kCodeFailed = 902;

// The most documents the API keeps queued or running at once.
inline constexpr size_t kMaxApiJobs = 100;

// The jobs made through the API that are still queued or running, so that
// no client can pile up work (and disk) without bound. Desktop jobs do not
// count, and a restart forgets the count.
class ApiJobQuota {
 public:
  explicit ApiJobQuota(size_t max) : max_(max) {}
  size_t max() const { return max_; }

  // Takes a place for one more upload; false when `max` API jobs are queued,
  // running or being submitted.
  bool reserve(const jobs::JobStore& store, std::string_view owner);
  // Ends a reservation, with the id of the job it made or with none.
  void settle(std::optional<std::string> job_id);

 private:
  std::mutex mutex_;
  std::vector<std::string> live_;
  size_t pending_ = 0;
  size_t max_;
};

// The download links handed out by POST /api/doc/download. Each names a
// snapshot folder of its own in the job's "export" folder, written whole
// before the link is given and never written again, so a link serves what
// it was made for however many requests follow. Links are forgotten with
// their job, and only so many are kept: the oldest of a job, and the oldest
// of all, give way (their folders are then removed by the caller).
class DownloadKeys {
 public:
  struct Link {
    std::string job_id;
    std::filesystem::path file;  // <job>/export/<key>/<name>
    std::string name;  // the download name
  };

  static constexpr size_t kPerJob = 8;
  static constexpr size_t kTotal = 1024;
  explicit DownloadKeys(size_t per_job = kPerJob, size_t total = kTotal) : per_job_(per_job), total_(total) {}

  // Registers `key`; the links it pushed out past the bounds.
  std::vector<Link> add(const std::string& key, Link link);
  std::optional<Link> find(std::string_view key) const;
  // Forgets every link of the job; those it forgot.
  std::vector<Link> forget_job(std::string_view job_id);
  // The jobs that have links.
  std::vector<std::string> job_ids() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  // Oldest first.
  std::list<std::pair<std::string, Link>> order_;
  std::map<std::string, std::list<std::pair<std::string, Link>>::iterator, std::less<>> by_key_;
  size_t per_job_;
  size_t total_;
};

// The pages of each job that /api/doc/result has handed out with
// `is_unread`, so that each later poll gives only pages finished since.
// Kept in memory (a restart hands everything out again), and forgotten with
// the job.
class ReadMarks {
 public:
  // Of the pages marked `finished` (by position), those not handed out
  // before, in order; they count as handed out from now on.
  std::vector<size_t> take(const std::string& job_id, const std::vector<bool>& finished);
  void forget(std::string_view job_id);
  // Forgets the jobs for which `gone` says so, once more than `keep` jobs
  // are marked.
  void prune(size_t keep, const std::function<bool(const std::string&)>& gone);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<bool>, std::less<>> read_;
};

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
  // The uploads' cap; none for no cap.
  std::shared_ptr<ApiJobQuota> api_jobs = std::make_shared<ApiJobQuota>(kMaxApiJobs);
  std::shared_ptr<DownloadKeys> downloads = std::make_shared<DownloadKeys>();
  std::shared_ptr<ReadMarks> read_marks = std::make_shared<ReadMarks>();
  // The API's stop: a route's engine call is cut short with it (or does not
  // begin), so that the API ends at once rather than after the engine's
  // answer. Never requested when none is given.
  std::stop_token stop;
};

// How long serve() keeps trying a port that is in use: a restart or an update
// starts the new program while the old one still holds it for a moment.
inline constexpr std::chrono::milliseconds kBindPatience{5000};

// Binds 127.0.0.1:port and serves until `stop` is requested (see
// Listener::serve); fails with the bind error (a port still in use after
// `bind_patience`), succeeds once stopped.
kelsa::Status serve(const std::shared_ptr<const ApiState>& state, uint16_t port, std::stop_token stop = {},
                    std::chrono::milliseconds bind_patience = kBindPatience);

// The route table over the state: answers one request.
Handler router(const std::shared_ptr<const ApiState>& state);

// The JSON reply of every route: compact, members in sorted order at every
// level, status 200.
Response json_reply(const json::Value& body);
// {"code": code, "data": data}
Response code_reply(int code, json::Value data);
// A route's refusal: {"code": kCodeFailed, "data": message}
Response failed_reply(std::string_view message);
// One choice of GET /api/ocr/get_options and /api/doc/get_options: its title,
// its default and its [value, label] pairs.
json::Value enum_option(std::string_view title, std::string_view def,
                        std::initializer_list<std::pair<const char*, const char*>> list);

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
// Runs `pair` when `state` was issued, is not expired and was not used, and
// uses the state up only when `pair` succeeds, so that a request refused for
// its key leaves the state to the retry. None when the state is refused.
std::optional<bool> redeem_state_if(std::string_view state, const std::function<bool()>& pair);
}  // namespace pairing

// GET /api/auth/pair with the query already split (framework checks done).
Response pair_callback(const ApiState& state, const std::string& key, const std::optional<std::string>& api,
                       const std::optional<std::string>& pair_state);

// The origin a client reached this server at, for links it is to follow:
// "http://" and the Host it sent (checked to name this computer), with the
// port it connected to when the Host names none.
std::string origin_of(const Request& request);

// Creates `dir` with its missing ancestors; the system's error on failure (a
// file in its place counts as EEXIST, which create_directories misses).
kelsa::Status create_folder(const std::filesystem::path& dir);

// application/x-www-form-urlencoded decoding ("+" is a blank); none when a
// decoded text is not UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

}  // namespace http
