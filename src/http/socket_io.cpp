/*
 * Moves bytes between a connected socket and the HTTP code, with waits bounded by absolute
 * deadlines. Input passes through one buffer: fill appends what the peer sent, and read_head,
 * read_exact and read_line cut their piece off its front, so bytes received beyond one piece stay
 * for the next call. The calls must therefore follow the order of the message. Output is not
 * buffered: write_all and send_file hand data to the kernel and turn to wait_writable when the
 * socket is full.
 */
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/server_internal.hpp"

namespace http {

namespace {

// The request line and headers together.
constexpr size_t kHeadLimit = 64 * 1024;

// Rounds down, so less than a whole millisecond left counts as 0, which the callers take as past
// the deadline. The cap keeps a far deadline inside poll's int; a negative value there would mean
// waiting without end.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

}  // namespace

// Asks the socket before it polls, so data already received is returned even when the deadline has
// passed.
bool Conn::fill(Clock::time_point deadline) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int wait = remaining_ms(deadline);
    if (wait == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, wait);
    if (ready == 0) return false;
    // A ready or interrupted poll goes round again: recv gives the actual outcome, and the wait is
    // worked out anew from the deadline, so signals do not lengthen it.
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::optional<std::string> Conn::read_head(Clock::time_point deadline, bool& too_long) {
  too_long = false;
  // Bytes already searched for the end, so that a head sent a byte at a
  // time is not searched over and over.
  size_t scanned = 0;
  for (;;) {
    size_t blank = 0;
    // A lone CR at the end of the buffer is not counted, as its LF may still be coming.
    // "\r\n\nGET" gives blank = 3.
    while (blank < buf_.size() &&
           (buf_[blank] == '\n' || (buf_[blank] == '\r' && blank + 1 < buf_.size() && buf_[blank + 1] == '\n'))) {
      blank += buf_[blank] == '\r' ? 2 : 1;
    }
    if (blank > 0) {
      buf_.erase(0, blank);
      scanned = 0;
    }
    // The end found is relative to where the search began, so scanned is added back. A complete
    // head over the limit is not returned either: the buffer is then larger than kHeadLimit and
    // the next test reports too_long.
    if (auto end = find_head_end(std::string_view(buf_).substr(scanned)); end && scanned + *end <= kHeadLimit) {
      std::string head = buf_.substr(0, scanned + *end);
      buf_.erase(0, scanned + *end);
      return head;
    }
    if (buf_.size() >= kHeadLimit) {
      too_long = true;
      return std::nullopt;
    }
    // An end not yet complete starts at most two bytes back ("\n\r").
    scanned = buf_.size() >= 2 ? buf_.size() - 2 : 0;
    // The same deadline serves every round, so a head that trickles in gains no time.
    if (!fill(deadline)) return std::nullopt;
  }
}

// On failure, out keeps the bytes appended so far.
bool Conn::read_exact(uint64_t n, std::string* out) {
  while (n > 0) {
    if (buf_.empty() && !fill_some()) return false;
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
    if (out) out->append(buf_, 0, take);
    buf_.erase(0, take);
    n -= take;
  }
  return true;
}

std::optional<std::string> Conn::read_line() {
  for (;;) {
    size_t end = buf_.find('\n');
    if (end != std::string::npos) {
      std::string_view rest = buf_;
      std::string line(take_line(rest));
      buf_.erase(0, end + 1);
      return line;
    }
    // Checked only while the buffer holds no line end, so this bounds how much an unfinished line
    // may pile up.
    if (buf_.size() > kHeadLimit || !fill_some()) return std::nullopt;
  }
}

bool Conn::write_all(std::string_view first, std::string_view second, Clock::time_point deadline, bool more) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr msg{};
    msg.msg_iov = first.empty() ? parts + 1 : parts;
    msg.msg_iovlen = first.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, and MSG_DONTWAIT
    // leaves the waiting to wait_writable and its deadline.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(deadline)) return false;
      continue;
    }
    auto sent = static_cast<size_t>(n);
    // With 100 and 50 bytes to send and 120 taken, first is used up and second loses its first 20.
    size_t from_first = std::min(sent, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(sent - from_first);
  }
  return true;
}

bool Conn::send_file(int file, uint64_t size, Clock::time_point deadline) {
  off_t offset = 0;
  while (static_cast<uint64_t>(offset) < size) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - static_cast<uint64_t>(offset), 1u << 30));
    // sendfile moves offset on by what it sent and leaves the file's own position alone, so the
    // next round continues from there.
    ssize_t n = ::sendfile(fd_, file, &offset, chunk);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(deadline)) return false;
  }
  return true;
}

bool Conn::wait_writable(Clock::time_point deadline) {
  for (;;) {
    int wait = remaining_ms(deadline);
    if (wait == 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, wait);
    // Also true for a broken connection; the caller's next send then gets the error.
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace http
