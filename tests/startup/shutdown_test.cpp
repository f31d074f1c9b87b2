// The end of the program, headless as the command-line harness starts it:
// the shutdown stops the runner (in the middle of a page), the local HTTP
// API and the engine, in that order, and leaves no thread of theirs behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/sidecar.hpp"
#include "startup/startup.hpp"
#include "store/jobs/jobs.hpp"
#include "support/fake_worker.hpp"
#include "support/runner_support.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::write_file;

// The threads of this process that the program started: it names each
// thread it owns "kelsa-…".
std::vector<std::string> program_threads() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_file(task.path() / "comm");
    if (name.rfind("kelsa-", 0) == 0) names.push_back(name.substr(0, name.find('\n')));
  }
  return names;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connected socket, or -1 with errno set.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// A loopback port that was free a moment ago.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The server's end of the connection has gone: the client reads the end of
// the stream (or a reset), after an answer to a request at work, if any.
bool closed_by_server(int fd) {
  char buffer[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1) return false;
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

TEST(Shutdown, StopsTheRunnerThenTheApiThenTheEngineAndJoinsTheirThreads) {
  fs::path root = testing_support::make_temp_dir("kelsa-shutdown");
  fs::path app = root / "app";
  testing_support::install_fake_worker("scripted_worker.py", root / "res" / "engine");
  ScopedEnv engine_log("KELSA_FAKE_LOG", (root / "engine.log").string());
  const uint16_t port = free_port();
  ScopedEnv api_port("KELSA_OCR_API_PORT", std::to_string(port));

  // A queued job whose one page the engine reads until a file appears that
  // never does.
  const std::string id = "job_" + text::uuid_v4_hex();
  {
    auto seed = jobs::JobStore::open_for_owner(app / "jobs", "local");
    jobs::JobRecord queued;
    queued.id = id;
    queued.owner = "local";
    queued.name = "slow.pdf";
    queued.created_at = queued.updated_at = jobs::now_iso();
    queued.total_pages = 1;
    queued.pages.emplace_back().index = 1;
    write_file(seed->job_dir(id) / "original",
               json::compact(json::Value{{"pages", 1}, {"page", {{"1", {{"gate", (root / "never").string()}}}}}}));
    seed->create(queued);
  }

  logging::Capture log("kelsa_ocr_lib=info");
  startup::HeadlessHost host(app, root / "res");
  auto outcome = startup::setup(host, startup::app_dir(host));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  auto state = std::move(outcome).value();  // the only holder of the state

  // An image sent to the API that the engine, once free of the page, reads
  // until the same file appears.
  write_file(app / "uploads" / "script.json",
             json::compact(json::Value{{"page", {{"1", {{"gate", (root / "never").string()}}}}}}));

  // The page is in the engine, the API answers, a client holds an idle
  // connection open and another waits for its image to be read.
  ASSERT_TRUE(eventually([&] { return read_file(root / "engine.log").find("\"ocr.page\"") != std::string::npos; }));
  const pid_t worker = static_cast<pid_t>(state->sidecar->pid());
  ASSERT_NE(worker, 0);
  ASSERT_TRUE(eventually([&] {
    int fd = connect_to(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  const int idle_client = connect_to(port);
  ASSERT_GE(idle_client, 0);
  const int image_client = connect_to(port);
  ASSERT_GE(image_client, 0);
  const std::string body = json::compact(json::Value{{"base64", text::base64_encode("an image")}});
  const std::string request = fmt::format(
      "POST /api/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  ASSERT_EQ(::send(image_client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The route has written the image for the engine: it waits for the bridge.
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(app / "uploads")) {
      if (entry.path().extension() == ".img") return true;
    }
    return false;
  }));

  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread closing([&] {
    startup::shutdown(*state);
    finished.set_value();
  });
  const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the shutdown waited for the page the engine is reading";
  if (!returned) write_file(root / "never", "");  // the page ends, and with it the wait
  closing.join();

  // The port is free again and the idle connection was ended.
  EXPECT_EQ(connect_to(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  for (int client : {idle_client, image_client}) {
    EXPECT_TRUE(closed_by_server(client));
    ::close(client);
  }
  // Every worker was killed and reaped: no child process is left, not even
  // a zombie.
  EXPECT_NE(::kill(worker, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  siginfo_t child{};
  EXPECT_EQ(::waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
  // The job is left as it was: the next start reads its page again.
  jobs::JobRecord job = state->jobs->get(id, "local");
  EXPECT_EQ(job.state, jobs::JobState::Running);
  ASSERT_EQ(job.pages.size(), 1u);
  EXPECT_NE(job.pages[0].state, jobs::JobState::Failed);
  // Runner, API, engine: each one's users have stopped before it stops.
  std::vector<std::string> steps;
  for (const auto& line : log.lines()) {
    for (const char* step : {"任务运行器已停止", "HTTP API 已停止", "OCR 引擎已停止"}) {
      if (line.find(step) != std::string::npos) steps.push_back(step);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"任务运行器已停止", "HTTP API 已停止", "OCR 引擎已停止"}));

  // Every thread the program started has ended. (The store, let go now,
  // joins a writer of its own, which took its name from the thread that
  // started it; a joined thread leaves the kernel's list a moment after.)
  state.reset();
  eventually([] { return program_threads().empty(); }, std::chrono::seconds(5));
  EXPECT_EQ(program_threads(), std::vector<std::string>{});
  fs::remove_all(root);
}

}  // namespace
