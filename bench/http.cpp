// The local HTTP API's own cost and the image route with the real engine:
// requests per second of POST /api/doc/result over kept-alive connections
// (one and several clients), the memory that clients holding a download
// without reading it cost, and the latency of POST /api/ocr on a generated
// Tibetan page (the first call includes starting the worker).
//
//   build/bench/http [--requests N] [--clients C] [--ocr-runs R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/http.hpp"
#include "store/jobs/jobs.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"
#include "build_paths.hpp"
#include "../tests/support/job_totals.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the port in host byte order and returns a blocking socket that the caller must close, or
// -1 if the loopback server can't be reached.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // Without this option a small request could wait in the kernel for an earlier acknowledgement,
  // and that delay would be counted as server time.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request on a kept-alive connection and reads one reply body.
bool round_trip(int fd, const std::string& request, std::string& buf, std::string& body) {
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // would end the whole benchmark. A short write counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char chunk[65536];
  for (;;) {
    // The buffer is searched before anything is received, because it may already hold bytes read
    // past the previous reply. Callers must therefore keep one buffer per connection and pass the
    // same one on each call.
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The reply must carry this header spelled in lower case. The name, colon and space are 16
      // characters, and stoul stops at the carriage return after the digits.
      size_t cl = buf.find("content-length: ");
      size_t length = std::stoul(buf.substr(cl + 16));
      // The 4 is the blank line that ends the headers. With the headers ending at 100 and a length
      // of 50, the reply is complete at 154 bytes and its body starts at 104.
      if (buf.size() >= end + 4 + length) {
        body = buf.substr(end + 4, length);
        buf.erase(0, end + 4 + length);
        return true;
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed and a negative value means an error; in both cases the reply
    // can't be completed.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// The length is counted in bytes, not characters, which matters for UTF-8 bodies. No Connection
// header is sent, since HTTP/1.1 keeps the connection open by default.
std::string post(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", path,
      body.size(), body);
}

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into the alphabet. "Man" is
// 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter because char may be signed: a byte of 0x80 or more would otherwise extend
    // its sign over the bits of its neighbours.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
  }
  // One or two bytes can remain, and padding fills the group to four characters: "Ma" gives "TWE="
  // and "M" gives "TQ==".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A page of printed Tibetan, rendered by the engine's interpreter with PIL.
bool render_page(const fs::path& out) {
  fs::path font = fs::path(KELSA_SOURCE_ENGINE_DIR) / "fonts" / "NotoSerifTibetan-Regular.ttf";
  if (!fs::exists(font)) font = "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf";
  std::string script = fmt::format(
      "from PIL import Image, ImageDraw, ImageFont\n"
      "f = ImageFont.truetype('{}', 40)\n"
      "img = Image.new('L', (1400, 420), 255)\n"
      "d = ImageDraw.Draw(img)\n"
      "lines = ['བཀྲ་ཤིས་བདེ་ལེགས། ཐུགས་རྗེ་ཆེ།', 'བོད་ཀྱི་སྐད་ཡིག་ནི་རིག་གནས་ཀྱི་རྩ་བ་ཡིན།', "
      "'སློབ་གྲྭ་ཆེན་པོའི་དཔེ་མཛོད་ཁང་།']\n"
      "for i, t in enumerate(lines): d.text((40, 40 + i * 120), t, font=f, fill=0)\n"
      "img.save('{}')\n",
      font.string(), out.string());
  // The script goes through a file so that the shell sees just a path, not the quotes and Tibetan
  // text inside it.
  fs::path py = out.parent_path() / "render.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the interpreter opens it.
  std::ofstream(py) << script;
  return std::system(fmt::format("/usr/bin/python3 '{}'", py.string()).c_str()) == 0 && fs::exists(out);
}

// The resident memory of this process, in KiB.
long rss_kib() {
  // The server runs as a thread of this process, so the figure covers the server and the
  // benchmark's own clients together.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; atol then passes over the blanks and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Takes a copy so that sorting leaves the caller's order alone. The list must not be empty. With
// five values, 0.5 picks index 2, and 1.0 gives index 5, which is clamped to 4, the maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000, clients = 8, ocr_runs = 5;
  // Options are read as name and value pairs. A last name without a value is ignored, and so is a
  // pair with an unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--requests")
      requests = std::atoi(argv[i + 1]);
    else if (a == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (a == "--ocr-runs")
      ocr_runs = std::atoi(argv[i + 1]);
  }
  // mkdtemp replaces the six X characters in place, so the path is copied to root only after the
  // call.
  std::string tmpl = (fs::temp_directory_path() / "kelsa-bench-http-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path root = tmpl;

  auto state = std::make_shared<http::ApiState>();
  state->jobs = jobs::JobStore::open_for_owner(root / "jobs", "local");
  state->sidecar = sidecar::Sidecar::with_account(KELSA_SOURCE_ENGINE_DIR, "/usr/bin/python3", nullptr);
  state->owner = "local";
  state->uploads_dir = root / "uploads";

  // A done job of 20 pages to report on.
  jobs::JobRecord job;
  job.id = "job_" + text::uuid_v4_hex();
  job.owner = "local";
  job.name = "bench.pdf";
  job.state = jobs::JobState::Done;
  job.created_at = job.updated_at = jobs::now_iso();
  job.total_pages = 20;
  for (uint32_t i = 1; i <= 20; ++i) {
    jobs::PageResult p;
    p.index = i;
    p.state = jobs::JobState::Done;
    p.text = "བཀྲ་ཤིས་བདེ་ལེགས། ཐུགས་རྗེ་ཆེ།";
    p.lines = json::Value::array({{{"text", p.text}, {"bbox", {{"x", 1}, {"y", 2}, {"w", 300}, {"h", 40}}}}});
    job.pages.push_back(p);
  }
  // Must come after the pages are added and before the job goes to the store.
  testing_support::refresh_totals(job);
  state->jobs->create(job);

  // Port 0 lets the system choose a free port. The number is read back before the listener is
  // moved into the server thread.
  auto bound = http::Listener::bind_loopback(0);
  if (!bound) return 1;
  uint16_t port = bound->port();
  // The jthread asks for a stop and joins when main returns, which ends the serve loop through its
  // stop token.
  std::jthread server([l = std::make_shared<http::Listener>(std::move(bound).value()),
                       h = http::router(state)](std::stop_token stop) mutable { l->serve(std::move(h), {}, stop); });

  // The server's own cost on one kept-alive connection must stay at or above
  // this (requests per second, measured here before connection limits and
  // time-outs were added).
  constexpr double kOneConnectionFloor = 13600;
  auto result_run = [&](int threads, bool with_data) {
    // Every page each time: with `is_unread` only the first poll would carry any.
    std::string request = post(
        "/api/doc/result", json::compact(json::Value{{"id", job.id}, {"is_data", with_data}, {"is_unread", false}}));
    std::atomic<int> failures{0};
    // The clock starts before the threads do, so the rate includes creating them and opening their
    // connections.
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int c = 0; c < threads; ++c) {
      pool.emplace_back([&] {
        int fd = connect_to(port);
        std::string buf, body;
        for (int i = 0; i < requests / threads; ++i) {
          // A broken connection and a reply without code 100 both count as failures, but failed
          // requests still count towards the rate.
          if (!round_trip(fd, request, buf, body) || body.find("\"code\":100") == std::string::npos) ++failures;
        }
        ::close(fd);
      });
    }
    for (auto& t : pool) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Integer division drops the remainder: 20000 requests over 3 clients are 6666 each, 19998 in
    // all.
    const int made = requests / threads * threads;  // each client makes the same whole number
    double rate = made / s;
    // The floor is printed just for the run it applies to, one client without page data. It is
    // there for comparison and doesn't change the exit code.
    std::printf("POST /api/doc/result%s, %d client%s: %.0f requests/s (%d requests, %d failed)%s\n",
                with_data ? " (20 pages of data)" : "", threads, threads == 1 ? "" : "s", rate,
                requests / threads * threads, failures.load(),
                threads == 1 && !with_data ? fmt::format("; floor {:.0f}", kOneConnectionFloor).c_str() : "");
  };
  result_run(1, false);
  result_run(clients, false);
  result_run(clients, true);

  // New connection per request (what simple clients do).
  {
    std::string request = post("/api/doc/result", json::compact(json::Value{{"id", job.id}}));
    // Capped at 5000, however large --requests is.
    int n = std::min(requests, 5000);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = connect_to(port);
      // Fresh buffers for each connection, so bytes left from a closed one can't be taken for the
      // next reply.
      std::string buf, body;
      round_trip(fd, request, buf, body);
      ::close(fd);
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("POST /api/doc/result, a new connection each: %.0f requests/s (%d requests)\n", n / s, n);
  }

  // Clients that ask for a download and never read it: what the program's
  // memory grows by while they hold their connections.
  {
    constexpr int kIdle = 120;
    constexpr size_t kFile = 2u << 20;
    jobs::JobRecord big = job;
    big.id = "job_" + text::uuid_v4_hex();
    big.text = std::string(kFile, 'k');
    state->jobs->create(big);
    std::string body;
    std::string buf;
    int fd = connect_to(port);
    round_trip(fd, post("/api/doc/download", json::compact(json::Value{{"id", big.id}})), buf, body);
    ::close(fd);
    // The reply's data is a link. Only the part from the download path onwards goes into the
    // request line, without scheme or host.
    std::string link = json::parse(body)["data"];
    std::string get = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                  link.substr(link.find("/api/doc/download/")));
    // Measured after the big job is created, so its text is already in the baseline and the growth
    // comes from the held connections.
    long before = rss_kib();
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      int c = connect_to(port);
      ::send(c, get.data(), get.size(), MSG_NOSIGNAL);
      // Peeking blocks until the first reply byte arrives but leaves it queued, so the client
      // still hasn't consumed anything.
      char byte;
      ::recv(c, &byte, 1, MSG_PEEK);  // its reply is under way
      idle.push_back(c);
    }
    long during = rss_kib();
    for (int c : idle) ::close(c);
    std::printf("%d clients holding a %zu MiB download unread: RSS %ld MiB before, %ld MiB while they hold it\n", kIdle,
                kFile >> 20, before / 1024, during / 1024);
  }

  fs::path page = root / "page.png";
  if (!render_page(page)) {
    std::printf("could not render the test page; /api/ocr skipped\n");
    return 0;
  }
  std::ifstream in(page, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string request = post("/api/ocr", json::compact(json::Value{{"base64", base64(bytes)}}));
  std::vector<double> times;
  std::string last;
  // Makes one call more than asked for: run 0 is reported apart as the first call, and the rest go
  // into the median.
  for (int i = 0; i <= ocr_runs; ++i) {
    // Connecting happens before the clock starts, so only the request and its reply are timed.
    int fd = connect_to(port);
    std::string buf, body;
    auto t0 = Clock::now();
    bool ok = round_trip(fd, request, buf, body);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    if (!ok) return 1;
    if (i == 0) {
      std::printf("POST /api/ocr, 1400x420 page of 3 lines (%zu KiB PNG), first call (starts the worker): %.2f s\n",
                  bytes.size() / 1024, s);
    } else {
      times.push_back(s);
    }
    last = body;
  }
  // With --ocr-runs 0 there are no warm timings, and percentile needs at least one.
  if (!times.empty()) {
    std::printf("POST /api/ocr, warm worker, %d runs: median %.3f s, max %.3f s\n", ocr_runs, percentile(times, 0.5),
                percentile(times, 1.0));
  }
  json::Value reply = json::parse(last);
  // When data isn't a non-empty array of lines, it is printed whole, so an error reply shows its
  // content here.
  std::printf("reply code %d, %zu lines; first line: %s\n", reply["code"].get<int>(),
              reply["data"].is_array() ? reply["data"].size() : 0,
              reply["data"].is_array() && !reply["data"].empty() ? reply["data"][0]["text"].dump().c_str()
                                                                 : reply["data"].dump().c_str());
  state->sidecar->shutdown();
  fs::remove_all(root);
  return 0;
}
