/*
 * Runs HTTP exchanges over libcurl and parses URLs with its parser. Each hop of an exchange gets
 * its own curl handle and its own Transfer, which the header and body callbacks fill while curl
 * runs. When a callback wants to end the hop, it leaves the reason in the Transfer and makes curl
 * abort; perform then reads that reason before curl's own code. Redirects come back to perform the
 * same way, and its loop starts the next hop within the same deadline.
 */
#include "net/net_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// The global setup must run once before other curl use, and call_once keeps that true when several
// threads make their first request together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one libcurl URL handle. Do not copy it: both copies would clean up the same handle.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  // An absent part gives nullopt. The text is allocated by libcurl, so it is copied and then
  // released with curl_free.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// One response of the exchange, as the callbacks see it.
struct Transfer {
  const Request* request = nullptr;
  CURL* curl = nullptr;
  Reply reply;
  // Set once the headers of the final reply are in, but not for a redirect to be judged; it
  // becomes after_headers in a failure.
  bool headers_done = false;
  std::optional<std::string> location;  // of a redirect to be judged
  std::optional<std::string> stop;  // why a callback stopped the transfer
  bool too_large = false;
};

std::string too_large_text(uint64_t cap) { return fmt::format("the reply is larger than {} bytes", cap); }

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Curl calls this once for each complete header line. Returning anything but the line's length
// aborts the transfer, which is how the returns of 0 below stop it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new response (after 1xx): start over
    t->location.reset();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim response such as 100 also ends in a blank line; the final one is still to come.
    if (status >= 100 && status < 200) return n;
    t->reply.status = static_cast<int>(status);
    // Without a policy or a Location, a redirect passes on as an ordinary reply. The empty reason
    // set here, together with the location, is what perform recognises as a redirect.
    if (t->request->redirect && is_redirect(t->reply.status) && t->location) {
      // Judged by the caller after the transfer ends; its body is not read.
      t->stop = std::string();
      return 0;
    }
    // Curl reports -1 for an unstated length, and content_length then stays empty.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t->reply.content_length = static_cast<uint64_t>(length);
    // Set before the two checks below, so that their refusals count as coming after the headers.
    t->headers_done = true;
    if (t->request->max_body && t->reply.content_length && *t->reply.content_length > t->request->max_body) {
      t->too_large = true;
      t->stop = too_large_text(t->request->max_body);
      return 0;
    }
    if (t->request->on_headers) {
      if (kelsa::Status accepted = t->request->on_headers(t->reply); !accepted) {
        t->stop = accepted.error().message();
        return 0;
      }
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Header names are case-insensitive, and HTTP/2 sends them in lower case.
    if (text::ascii_iequals(line.substr(0, colon), "location")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      t->location = std::string(value);
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view piece(data, n);
  if (t->request->on_piece) {
    if (kelsa::Status taken = t->request->on_piece(piece); !taken) {
      t->stop = taken.error().message();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    // Tested before appending, so the body never passes the cap: with a cap of 10 and 8 bytes
    // held, a piece of 3 stops the transfer and is dropped whole. Streamed pieces are not counted
    // here; their callback must do that.
    if (t->request->max_body && t->reply.body.size() + piece.size() > t->request->max_body) {
      t->too_large = true;
      t->stop = too_large_text(t->request->max_body);
      return CURL_WRITEFUNC_ERROR;
    }
    t->reply.body.append(piece);
  }
  return n;
}

// The absolute target of a Location value, resolved against `base`.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  UrlHandle u;
  // Setting a second URL on the same handle resolves it against the first: base path /a/b with
  // location c gives /a/c.
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

// One attempt's options: the request as given, no redirect followed by curl
// itself (the caller's rule decides each), the time left of the deadline.
void set_options(CURL* c, const Request& request, const std::string& url, std::chrono::milliseconds remaining,
                 curl_slist* headers, Transfer& t, char* errbuf) {
  // Curl copies the URL but keeps only pointers to the body, the header list, the error buffer and
  // the Transfer, so these must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Loopback never goes through a proxy from the environment; other hosts
  // use it as the system asks.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    // This option already turns the request into a POST, so the branches below handle just the
    // other methods and a POST without a body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST" && !request.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Without a stated size of 0, curl would try to read the body from its read callback.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
}

}  // namespace

kelsa::Result<Reply, ExchangeFailure> perform(const Request& request) {
  global_init();
  const Clock::time_point deadline = Clock::now() + request.timeout;
  std::string url = request.url;
  if (kelsa::Result<Url> parsed = parse_url(url); !parsed)
    return ExchangeFailure{kelsa::ErrorKind::Invalid, parsed.error().message()};
  for (int followed = 0;; ++followed) {
    // Every hop gets only what is left: with 30 seconds in all and 12 spent on the first hop, the
    // second has 18. The check for zero matters because curl takes a timeout of 0 as no limit.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return ExchangeFailure{kelsa::ErrorKind::Timeout, "Timeout was reached"};

    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return ExchangeFailure{kelsa::ErrorKind::Failed, "cannot create an HTTP client"};
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : request.headers) {
      // Appending returns the head of the list, usually the same one. Ownership is released first,
      // so that reset does not free the list it is about to hold.
      headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
    }
    Transfer t;
    t.request = &request;
    t.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    set_options(c, request, url, remaining, headers.get(), t, errbuf);

    CURLcode code = curl_easy_perform(c);
    // Comes before the tests of stop and code, since a hop ended for a redirect also carries a
    // reason and a curl error.
    if (t.stop && t.stop->empty() && t.location) {
      // A redirect: the caller decides.
      std::optional<std::string> target = resolve(url, *t.location);
      if (!target)
        return ExchangeFailure{kelsa::ErrorKind::Invalid, fmt::format("invalid redirect target {}", *t.location)};
      if (kelsa::Status allowed = request.redirect(*target, followed); !allowed) {
        return ExchangeFailure{kelsa::ErrorKind::Refused, allowed.error().message()};
      }
      // The absolute target is also the base for resolving the next Location.
      url = *target;
      continue;
    }
    int status = t.headers_done ? t.reply.status : 0;
    // Curl knows a callback's stop only as a write error, so the recorded reason goes first.
    if (t.stop) {
      kelsa::ErrorKind kind = t.too_large ? kelsa::ErrorKind::TooLarge : kelsa::ErrorKind::Failed;
      return ExchangeFailure{kind, *t.stop, t.headers_done, status};
    }
    if (code != CURLE_OK) {
      // The buffer was zeroed before the transfer; if it is still empty, curl gave no detail and
      // the code's general text is used.
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      kelsa::ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? kelsa::ErrorKind::Timeout : kelsa::ErrorKind::Failed;
      return ExchangeFailure{kind, detail, t.headers_done, status};
    }
    return std::move(t.reply);
  }
}

kelsa::Result<Url> parse_url(std::string_view text) {
  UrlHandle u;
  std::string s(text);
  // Dot segments are kept so that callers can test for them. The copy above supplies the
  // terminating null that a string_view may lack.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return kelsa::Error(kelsa::ErrorKind::Invalid, curl_url_strerror(rc));
  Url url;
  url.scheme = u.get(CURLUPART_SCHEME).value_or("");
  url.host = u.get(CURLUPART_HOST).value_or("");
  // A written port equal to the scheme's default is left out too: https with 443 gives no port.
  url.port = u.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  url.has_user = u.get(CURLUPART_USER).has_value();
  url.has_password = u.get(CURLUPART_PASSWORD).has_value();
  url.path = u.get(CURLUPART_PATH).value_or("/");
  // Decoding fails on control bytes such as %00, and the path as written is used instead.
  url.decoded_path = u.get(CURLUPART_PATH, CURLU_URLDECODE).value_or(url.path);
  return url;
}

}  // namespace net
