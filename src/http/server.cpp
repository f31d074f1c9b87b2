#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/executor.hpp"
#include "http/server_internal.hpp"

namespace http {

namespace {

// The connections being served. One that waits for its client (for a head,
// a body, or to take a reply) may be closed to make room for a newcomer;
// one whose route is at work may not.
class ConnectionTable {
 public:
  explicit ConnectionTable(size_t max) : max_(max) {}

  // A place for a newly accepted connection; none when every place is
  // taken by a connection at work.
  std::optional<uint64_t> admit(int fd) {
    std::lock_guard lock(mutex_);
    if (slots_.size() >= max_ && !evict_longest_waiting()) return std::nullopt;
    uint64_t id = next_id_++;
    slots_.emplace(id, Slot{fd, true, Clock::now()});
    return id;
  }

  void set_waiting(uint64_t id, bool waiting) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    it->second.waiting = waiting;
    it->second.since = Clock::now();
  }

  // Called before the connection's descriptor is closed, so that an
  // eviction never shuts down a descriptor number already reused.
  void leave(uint64_t id) {
    std::lock_guard lock(mutex_);
    slots_.erase(id);
  }

  // The server stops: every connection's thread sees the end of input (or a
  // failed send) and closes it.
  void shut_down_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, slot] : slots_) ::shutdown(slot.fd, SHUT_RDWR);
  }

 private:
  struct Slot {
    int fd;
    bool waiting;
    Clock::time_point since;
  };

  bool evict_longest_waiting() {
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.waiting && (victim == slots_.end() || it->second.since < victim->second.since)) victim = it;
    }
    if (victim == slots_.end()) return false;
    // Its thread sees the end of input (or a failed send), then closes it.
    ::shutdown(victim->second.fd, SHUT_RDWR);
    slots_.erase(victim);
    return true;
  }

  std::mutex mutex_;
  std::unordered_map<uint64_t, Slot> slots_;
  uint64_t next_id_ = 0;
  size_t max_;
};

// The reply to a connection over the limit: sent only if the socket takes it
// at once, since the accepting loop must not wait for anyone.
void refuse_busy(int fd) {
  constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\n"
      "connection: close\r\n\r\ntoo many connections";
  ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

kelsa::Result<Listener> Listener::bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kelsa::Error::from_errno(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return kelsa::Error::from_errno(err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return Listener(fd, ntohs(addr.sin_port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The stop of a server loop as a descriptor that poll() can wait on beside
// the listening socket.
class StopSignal {
 public:
  explicit StopSignal(const std::stop_token& stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    on_stop_.emplace(stop, [this] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    });
  }
  ~StopSignal() {
    on_stop_.reset();  // no write can come after the close
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace

void Listener::serve(Handler handler, ServerLimits limits, std::stop_token stop) {
  ConnectionTable table(limits.max_connections);
  // As many threads as connections may be open: each open connection has
  // one, however long its route waits.
  executor::Executor pool("kelsa-api-conn", limits.max_connections);
  StopSignal stopped(stop);
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);  // a connection gone before accept() must not block it
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
    // Without its descriptor (none could be made) the stop is looked at
    // every 100 ms instead.
    if (::poll(fds, 2, stopped.fd() >= 0 ? -1 : 100) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[1].revents != 0) break;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors or a connection reset before it was taken: wait a
      // little and go on.
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::optional<uint64_t> id = table.admit(conn);
    if (!id) {
      refuse_busy(conn);
      continue;
    }
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool taken = pool.submit([conn, &handler, &table, &limits, id = *id] {
      serve_connection(conn, handler, limits, [&](bool busy) { table.set_waiting(id, !busy); });
      table.leave(id);
      ::close(conn);
    });
    if (!taken) {
      table.leave(*id);
      ::close(conn);
    }
  }
  // The port is free before the connections end.
  ::close(fd_);
  fd_ = -1;
  table.shut_down_all();
  pool.shutdown();
}

}  // namespace http
