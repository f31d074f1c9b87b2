/*
 * Answers the local HTTP API. The handler built by router() first refuses foreign requests, then
 * finds a route by path and method and runs its closure; routes that need JSON have their body
 * checked and parsed before that closure is called. The closures share one ApiState through a
 * shared_ptr. Pairing has its own process-wide table of states under a mutex: a state must have
 * been issued before the callback can redeem it and store a key. serve() binds the loopback port,
 * waiting for a busy one within a time limit, and then hands the router to the listener.
 */
#include "http/http.hpp"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "store/account.hpp"
#include "http/doc.hpp"
#include "http/image.hpp"
#include "store/jobs/jobs.hpp"
#include "base/log.hpp"
#include "store/settings.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"

namespace http {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr std::string_view kPairedPage =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><title>连接成功</title></head><body "
    "style='font-family:system-ui,sans-serif;background:#17201c;color:#e8ede7;display:grid;place-items:center;"
    "height:100vh;margin:0'><div style='text-align:center;padding:32px;border:1px solid "
    "#34433a;border-radius:12px;background:#202b25'><h2 style='margin:0 0 8px'>✓ 已连接 Kelsa OCR 桌面端</h2><p "
    "style='margin:0;color:#adbaaf;font-size:14px'>您可以关闭此网页并返回桌面应用。</p><script>setTimeout(()=>"
    "window.close(),1200)</script></div></body></html>";
// A fmt format string: its one {} takes the reason, so a literal brace added to the markup, as in
// a style block, has to be doubled.
constexpr std::string_view kPairFailedPage =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><title>连接失败</title></head><body "
    "style='font-family:system-ui,sans-serif;padding:40px;text-align:center'><h2>连接失败</h2><p>{}</p></body></"
    "html>";
constexpr std::string_view kNoKeyStorePage =
    "<html><body style='font-family:sans-serif;padding:40px;text-align:center'><h2>桌面端未启用账户存储</h2></"
    "body></html>";
// Shown when the request carries no pairing state this program issued.
constexpr std::string_view kPairStateRefused = "配对请求无效或已过期，请在桌面端重新点击网页授权";

Response html(std::string body) { return Response::with_body(200, std::string(kHtml), std::move(body)); }

// Parameters and letter case do not matter, since parse_media_type splits off the first and
// lowercases the essence: "Application/JSON; charset=utf-8" passes, and so does
// "application/problem+json" by its suffix.
bool is_json_type(std::string_view content_type) {
  auto mt = parse_media_type(content_type);
  if (!mt) return false;
  if (mt->essence == "application/json") return true;
  return mt->essence.size() > 5 && mt->essence.compare(mt->essence.size() - 5, 5, "+json") == 0;
}

// The framework checks of a JSON body, in the order a client meets them.
std::variant<json::Value, Response> json_body(const Request& req) {
  auto ct = req.header("content-type");
  if (!ct || !is_json_type(*ct)) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  // Checked before parsing, because a body that was cut short would otherwise be reported as a
  // JSON syntax error (400) and not as too large.
  if (req.body_truncated) return Response::text(413, std::string(kBodyTooLarge));
  try {
    return json::parse(req.body);
  } catch (const json::Error& e) {
    return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", e.what()));
  }
}

// "127.0.0.1" or "localhost", with or without a port.
bool is_loopback_authority(std::string_view authority) {
  // Splits at the first colon and wants one to five digits after it: "localhost:8080" passes,
  // "localhost:" does not. An IPv6 host such as "[::1]" is refused too, since its first colon
  // leaves ":1]" as the port.
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    authority = authority.substr(0, colon);
  }
  return authority == "127.0.0.1" || text::ascii_iequals(authority, "localhost");
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && text::ascii_iequals(origin.substr(0, scheme.size()), scheme)) {
      return is_loopback_authority(origin.substr(scheme.size()));
    }
  }
  return false;
}

// Browsers let any page send "simple" requests (a form post) here, and a
// name that an attacker's DNS points at 127.0.0.1 would let its pages read
// the replies as well. So a request must name this computer as its host, and
// one that a browser marks as coming from another site is refused, except
// where `cross_site` allows it. Programs send no Origin, no Sec-Fetch-Site
// and a loopback Host, and never meet either refusal.
std::optional<Response> refuse_foreign(const Request& req, bool cross_site) {
  // Looks at each Host field, so a loopback one cannot cover for a foreign one beside it.
  for (const auto& h : req.headers) {
    if (text::ascii_iequals(h.name, "host") && !is_loopback_authority(h.value)) {
      return Response::text(403, "forbidden: the Host must be 127.0.0.1 or localhost");
    }
  }
  // The exception waives only the Origin and Sec-Fetch-Site checks below; the Host check above has
  // already been applied.
  if (cross_site) return std::nullopt;
  for (const auto& h : req.headers) {
    bool foreign = (text::ascii_iequals(h.name, "origin") && !is_loopback_origin(h.value)) ||
                   (text::ascii_iequals(h.name, "sec-fetch-site") && text::ascii_iequals(h.value, "cross-site"));
    if (foreign) return Response::text(403, "forbidden: requests from other sites are refused");
  }
  return std::nullopt;
}

// The pairing callback is opened by the account web page, another site.
constexpr std::string_view kPairPath = "/api/auth/pair";

// The path must not be empty, because its first character is dropped unchecked as the leading
// slash. A trailing slash counts: "/api/doc/" gives "api", "doc" and "", one segment more than
// "/api/doc". The results are views into the argument and must not outlive its text.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The method and pattern are views, so they must point at text that outlives the table, as the
// literals in router() do. The handler receives the decoded captures in the order of the pattern's
// "{name}" segments.
struct Route {
  std::string_view method;
  std::string_view pattern;
  std::function<Response(const Request&, const std::vector<std::string>&)> handle;
};

// Matches a path against a pattern whose "{name}" segments take one
// non-empty segment each (percent-decoded). Decoded captures that are not
// UTF-8 make `bad` true.
bool match(std::string_view pattern, std::string_view path, std::vector<std::string>& captures, bool& bad) {
  auto ps = segments(pattern);
  auto xs = segments(path);
  if (ps.size() != xs.size()) return false;
  // The caller reuses one vector for all routes, so captures left by an earlier, partly matched
  // pattern have to go.
  captures.clear();
  for (size_t i = 0; i < ps.size(); ++i) {
    if (!ps[i].empty() && ps[i].front() == '{') {
      if (xs[i].empty()) return false;
      // Decoding comes after the split, so an encoded slash adds no segment: "a%2Fb" is one
      // capture, "a/b", and a handler must expect slashes in it. Literal segments are compared
      // undecoded.
      std::string decoded = text::percent_decode(xs[i]);
      // The match goes on, so that the path still counts as known and dispatch can answer 400, or
      // 405 for a wrong method, rather than 404.
      if (!text::is_valid_utf8(decoded)) bad = true;
      captures.push_back(std::move(decoded));
    } else if (ps[i] != xs[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Response json_reply(const json::Value& body) {
  return Response::with_body(200, "application/json", json::compact(body));
}

// The outcome travels in the "code" member while the HTTP status stays 200, for failures too, so a
// client has to read the code.
Response code_reply(int code, json::Value data) {
  return json_reply(json::Value{{"code", code}, {"data", std::move(data)}});
}

Response failed_reply(std::string_view message) { return code_reply(kCodeFailed, message); }

// Each entry of optionsList becomes a two-element array, [value, label]. The default is given as a
// value, not a label, and is not checked against the list.
json::Value enum_option(std::string_view title, std::string_view def,
                        std::initializer_list<std::pair<const char*, const char*>> list) {
  json::Value options = json::Value::array();
  for (const auto& [value, label] : list) options.push_back(json::Value::array({value, label}));
  return {{"default", def}, {"optionsList", std::move(options)}, {"title", title}, {"type", "enum"}};
}

namespace {

// Whether an API job has given up its place: it ended, or it was cleared or
// deleted. Its state is what the store holds in memory, so no file needs to
// be read; a failure of any other kind keeps the place taken.
bool api_job_over(const jobs::JobStore& store, const std::string& id, std::string_view owner) {
  try {
    jobs::JobState state = store.summary(id, owner).state;
    return state != jobs::JobState::Queued && state != jobs::JobState::Running;
  } catch (const kelsa::Raised& e) {
    if (e.error().kind() == kelsa::ErrorKind::NotFound) return true;
    logging::warn(kLogTarget, "无法读取接口任务的状态", {{"error", e.error().message()}, {"id", id}});
    return false;
  }
}

}  // namespace

// Takes a place before the job exists, so that parallel requests cannot all pass the test and then
// all create jobs. Each true result needs one settle() call, or the place stays taken. Ended jobs
// are swept out only here, so nothing has to report their end. The ids held are looked up under
// the owner of this call.
bool ApiJobQuota::reserve(const jobs::JobStore& store, std::string_view owner) {
  std::lock_guard lock(mutex_);
  std::erase_if(live_, [&](const std::string& id) { return api_job_over(store, id, owner); });
  // Places reserved but not yet settled count as well: with a maximum of 2, one live job and one
  // pending reservation refuse a third.
  if (live_.size() + pending_ >= max_) return false;
  ++pending_;
  return true;
}

// Ends one reservation. With an id the place passes to that job, under the same lock, so no other
// reserve() sees it free in between; without one, as when no job was created, the place is given
// back.
void ApiJobQuota::settle(std::optional<std::string> job_id) {
  std::lock_guard lock(mutex_);
  if (pending_ > 0) --pending_;
  if (job_id) live_.push_back(std::move(*job_id));
}

std::string origin_of(const Request& request) {
  std::optional<std::string_view> host = request.header("host");
  std::string authority = host && !host->empty() ? std::string(*host) : std::string("127.0.0.1");
  if (authority.find(':') == std::string::npos) authority += fmt::format(":{}", request.local_port);
  return "http://" + authority;
}

kelsa::Status create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return kelsa::Error::from_errno(ec.value());
  // An existing folder is a success, but a file of that name is not, even if create_directories
  // raised no error for it. A failure of this check itself also ends as EEXIST.
  if (!std::filesystem::is_directory(dir, ec)) return kelsa::Error::from_errno(EEXIST);
  return {};
}

// Keeps the order and the duplicates, leaving it to the caller to judge repeated names. Empty
// pairs, as in "a=1&&b=2", are skipped, "a" alone gets an empty value, and "a=b=c" splits at the
// first "=". One name or value that is not UTF-8 refuses the whole query.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    // Plus signs become spaces before the percent-decoding, so that an encoded plus survives:
    // "a+b%2Bc" gives "a b+c".
    std::string plus(s);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return text::percent_decode(plus);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) return std::nullopt;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}


namespace pairing {

namespace {
// Guards g_states. It is also held while the callback of redeem_state_if runs, so that callback
// must not call back into this namespace: the mutex is not recursive and would deadlock.
std::mutex g_mutex;
// Maps each state to its expiry, on the steady clock so that a change of the system time neither
// shortens nor extends it.
std::map<std::string, std::chrono::steady_clock::time_point> g_states;
}  // namespace

std::string issue_state() {
  std::string state = text::uuid_v4_hex();
  std::lock_guard lock(g_mutex);
  auto now = std::chrono::steady_clock::now();
  // States that were never redeemed are cleared out here, which keeps abandoned pairings from
  // piling up.
  std::erase_if(g_states, [&](const auto& entry) { return entry.second <= now; });
  g_states.emplace(state, now + kStateLifetime);
  return state;
}

// None means that the state is unknown or expired and `pair` was not run; false that `pair` ran
// and failed; true that it succeeded and the state is used up.
std::optional<bool> redeem_state_if(std::string_view state, const std::function<bool()>& pair) {
  std::lock_guard lock(g_mutex);
  auto now = std::chrono::steady_clock::now();
  // A scan and not g_states.find(), whose ordering comparisons may stop at the first differing
  // byte.
  for (auto it = g_states.begin(); it != g_states.end(); ++it) {
    // Compared in constant time: the state is the only secret of the callback.
    if (text::constant_time_equals(it->first, state)) {
      if (it->second <= now) {
        g_states.erase(it);
        return std::nullopt;
      }
      // Under the lock, so that two requests with one state never both pair.
      if (!pair()) return false;
      // Erased only after success, so a failed save leaves the state usable for another try until
      // it expires.
      g_states.erase(it);
      return true;
    }
  }
  return std::nullopt;
}

}  // namespace pairing

// The key is saved only from inside the redemption, so a request without a valid state never
// reaches the store. The refusal and failure pages are sent with status 200 like the success page.
Response pair_callback(const ApiState& state, const std::string& key, const std::optional<std::string>& api,
                       const std::optional<std::string>& pair_state) {
  if (!state.account) return html(std::string(kNoKeyStorePage));
  std::string failure;
  auto save = [&] {
    kelsa::Result<account::AccountRecord> saved = state.account->save(
        key, api ? std::optional<std::string_view>(*api) : std::nullopt);
    if (!saved) failure = saved.error().message();
    return saved.ok();
  };
  // The outer optional tells whether the state was accepted, the inner bool whether the save
  // worked; `failure` is filled only in the second case. A missing state is treated like an
  // unknown one.
  std::optional<bool> paired = pair_state ? pairing::redeem_state_if(*pair_state, save) : std::nullopt;
  if (!paired) return html(fmt::format(fmt::runtime(kPairFailedPage), kPairStateRefused));
  if (!*paired) return html(fmt::format(fmt::runtime(kPairFailedPage), failure));
  if (state.settings_dir) {
    // Read after the save, so that the settings record the account of the new key.
    std::optional<std::string> fingerprint = state.account->key_fingerprint();
    kelsa::Result<settings::AppSettings> synced = settings::update(
        *state.settings_dir, [&](settings::AppSettings& s) { s.account_fingerprint = fingerprint; });
    if (!synced) {
      // The key is stored; the settings catch up at the next start.
      logging::warn(kLogTarget, "无法记下桌面密钥的账户", {{"error", synced.error().message()}});
    }
  }
  // Reached only once the new key is stored; a refused or failed pairing leaves the sidecar alone.
  if (state.sidecar) state.sidecar->abort_current();
  return html(std::string(kPairedPage));
}

namespace {

// POST /api/ocr, its body already checked as JSON: the typed reading of its
// members, refused as the peer API refuses a body of the wrong shape.
Response ocr_route(const ApiState& state, const Request& req) {
  // Reads the raw body again and not the value parsed by the JSON check. Syntax errors have
  // already been answered with 400, so what fails here is the shape, answered with 422.
  kelsa::Result<image::OcrRequest> request = image::read_request(req.body);
  if (!request) {
    return Response::text(
        422, fmt::format("Failed to deserialize the JSON body into the target type: {}", request.error().message()));
  }
  return image::ocr(state, *request);
}

// GET /api/auth/pair: its query read into "key" (needed), "api" and
// "state", each given at most once; other members are ignored.
Response pair_route(const ApiState& state, const Request& req) {
  auto pairs = parse_query(req.query);
  if (!pairs) return Response::text(400, "Failed to deserialize query string");
  std::optional<std::string> key, api, pair_state;
  for (auto& [name, value] : *pairs) {
    std::optional<std::string>* slot = name == "key"     ? &key
                                       : name == "api"   ? &api
                                       : name == "state" ? &pair_state
                                                         : nullptr;
    if (!slot) continue;
    // Tests whether the member was seen, not whether it has text, so "key=&key=x" is a duplicate.
    // By the same rule "key=" satisfies the check for a missing key below.
    if (*slot)
      return Response::text(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", name));
    *slot = std::move(value);
  }
  if (!key) return Response::text(400, "Failed to deserialize query string: missing field `key`");
  return pair_callback(state, *key, api, pair_state);
}

// Hands the request to the route of its path and method; 405 with the
// methods its path takes, or 404 when no route takes its path.
Response dispatch(const std::vector<Route>& routes, const Request& req) {
  std::vector<std::string> captures;
  // Collects the methods of the routes that match the path but not the method: a POST to
  // "/api/doc/clear/7" gets 405 with "allow: GET".
  std::string allowed;
  for (const auto& route : routes) {
    bool bad = false;
    if (!match(route.pattern, req.path, captures, bad)) continue;
    if (route.method != req.method) {
      if (!allowed.empty()) allowed += ",";
      allowed += route.method;
      continue;
    }
    if (bad) return Response::text(400, "Invalid URL: path segment is not UTF-8");
    // The first route in table order that fits both path and method wins, which matters if a
    // literal and a "{name}" pattern of equal length are ever both listed.
    return route.handle(req, captures);
  }
  if (!allowed.empty()) {
    Response r = Response::empty(405);
    r.headers.push_back({"allow", allowed});
    return r;
  }
  return Response::empty(404);
}

}  // namespace

Handler router(const std::shared_ptr<const ApiState>& st) {
  // Wraps a handler that wants a parsed body: a refusal from json_body is returned at once and the
  // handler is not called. The captures are not passed on, so this suits only patterns without
  // "{name}".
  auto with_json = [](auto fn) {
    return [fn](const Request& req, const std::vector<std::string>& captures) -> Response {
      auto body = json_body(req);
      if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
      return fn(req, std::get<json::Value>(body));
    };
  };
  // The closures hold `st` by value, which keeps the ApiState alive as long as the returned
  // handler. Those that use c[0] rely on their pattern having a "{name}" segment, which match()
  // fills with at least one character of the path.
  std::vector<Route> routes = {
      {"POST", "/api/ocr", with_json([st](const Request& req, const json::Value&) { return ocr_route(*st, req); })},
      {"GET", "/api/ocr/get_options",
       [](const Request&, const std::vector<std::string>&) { return json_reply(image::get_options()); }},
      {"POST", "/api/doc/upload",
       [st](const Request& req, const std::vector<std::string>&) { return doc::upload(*st, req); }},
      {"POST", "/api/doc/result",
       with_json([st](const Request&, const json::Value& body) { return doc::result(*st, body); })},
      {"POST", "/api/doc/download", with_json([st](const Request& req, const json::Value& body) {
         return doc::download(*st, body, origin_of(req));
       })},
      {"GET", "/api/doc/download/{key}",
       [st](const Request&, const std::vector<std::string>& c) { return doc::download_file(*st, c[0]); }},
      {"GET", "/api/doc/clear/{id}",
       [st](const Request&, const std::vector<std::string>& c) { return doc::clear(*st, c[0]); }},
      {"GET", "/api/doc/get_options",
       [](const Request&, const std::vector<std::string>&) { return json_reply(doc::get_options()); }},
      {"GET", "/api/auth/pair",
       [st](const Request& req, const std::vector<std::string>&) { return pair_route(*st, req); }},
  };

  return [routes = std::move(routes)](Request& req) -> Response {
    if (auto refused = refuse_foreign(req, req.path == kPairPath)) return std::move(*refused);
    return dispatch(routes, req);
  };
}

kelsa::Status serve(const std::shared_ptr<const ApiState>& state, uint16_t port, std::stop_token stop,
                    std::chrono::milliseconds bind_patience) {
  // Done before the port is bound, so no request from this listener can arrive during the
  // clean-up.
  doc::remove_unlinked_snapshots(*state);
  auto give_up = std::chrono::steady_clock::now() + bind_patience;
  std::optional<Listener> listener;
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  while (!listener) {
    kelsa::Result<Listener> bound = Listener::bind_loopback(port);
    if (bound) {
      listener.emplace(std::move(bound).value());
      break;
    }
    const kelsa::Error& error = bound.error();
    // Only a port in use is worth waiting for; other errors are returned at once. The deadline is
    // tested after an attempt, so even a patience of zero tries once.
    if (error.os_error() != EADDRINUSE || std::chrono::steady_clock::now() >= give_up) return error;
    std::unique_lock lock(pause_mutex);
    // The predicate is constantly false and nothing notifies, so the wait ends after 100 ms or as
    // soon as a stop is requested. A stop during the wait is a normal end, not an error.
    pause.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    if (stop.stop_requested()) return {};
  }
  logging::info(kLogTarget, "Umi 兼容 HTTP API 已启动", {{"port", port}});
  listener->serve(router(state), {}, std::move(stop));
  return {};
}

}  // namespace http
