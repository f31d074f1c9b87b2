// The program's one form of an expected failure as a value: Result<T> holds
// either the value or an Error (a kind the caller can branch on, and the
// message the user reads), Status the same without a value. A function whose
// caller decides on the failure right where it calls returns one of these;
// one whose failure is caught many frames up throws the same Error as a
// Raised. docs/conventions.md ("Error conventions") says where failures are
// values and where they stay exceptions.
//
// The shape is std::expected's (value(), error(), operator bool, value_or),
// which the C++20 library of g++ 12 lacks: a move to C++23 replaces this
// header, not its callers' logic.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/failure_kind.hpp"
#include "base/text.hpp"

namespace kelsa {

// The program's one list of failure kinds, for callers that handle kinds
// differently; the message says the rest. Every failure is an Error of one
// of these kinds, so a kind means the same wherever it is met and a switch
// over kinds ends in a default for the kinds its source never makes.
enum class ErrorKind {
  Os,  // a system call failed; os_error() holds its errno
  Invalid,  // the input cannot be read or is malformed (a URL, a member path)
  Refused,  // the input is readable but not allowed (a redirect elsewhere, an install awaiting restart)
  NotFound,
  Failed,  // anything else, its message the whole story: a child that did not start, a step that gave up
  Cancelled,  // the user (or the engine on the user's word) cancelled the work
  Stopped,  // the program is ending; the work is left for the next start
  Timeout,  // no answer within the time allowed
  Pipe,  // the engine's process could not be reached (a system call on it failed); os_error() holds its errno
  NotStarted,  // the engine's process is not running
  Exited,  // the engine's process ended during the call
  Rpc,  // the engine answered with an error of its own (a code and its message)
  BadResponse,  // the engine's answer could not be read
  OwnedByOther,  // the record belongs to another account
  Running,  // the job is running and refuses the change
  NotDone,  // the change needs a finished job
  Corrupt,  // a stored record cannot be read back
  TooLarge,  // the record would pass its size limit
};

class Error {
 public:
  Error(ErrorKind kind, std::string message, int os_error = 0)
      : kind_(kind), message_(std::move(message)), os_error_(os_error) {}
  // ErrorKind::Os with the system's text, "<strerror> (os error N)".
  static Error from_errno(int errnum) { return Error(ErrorKind::Os, text::os_error(errnum), errnum); }
  // A system call's failure worded by the module that made the call:
  // "{lead}<strerror> (os error N)", the system's text kept as the cause and
  // the errno as os_error() (ErrorKind::Os, or Pipe for the engine's process).
  static Error from_errno(int errnum, std::string_view lead, ErrorKind kind = ErrorKind::Os) {
    std::string cause = text::os_error(errnum);
    Error e(kind, std::string(lead) + cause, errnum);
    e.cause_ = std::move(cause);
    return e;
  }
  // A failure whose message is worded around a cause of its own
  // ("存储错误：{cause}", "任务正在运行，无法{cause}"): the cause stays readable
  // for the callers that word it themselves.
  static Error with_cause(ErrorKind kind, std::string message, std::string cause) {
    Error e(kind, std::move(message));
    e.cause_ = std::move(cause);
    return e;
  }
  // A failure the other side reported with a code of its own (the engine's
  // "CANCELLED", "EXPORT_FONT_MISSING"), its message as the other side wrote it.
  static Error with_code(ErrorKind kind, std::string code, std::string message) {
    Error e(kind, std::move(message));
    e.code_ = std::move(code);
    return e;
  }

  ErrorKind kind() const { return kind_; }
  // The text shown to the user, as the module worded it.
  const std::string& message() const { return message_; }
  // The errno of an Os or Pipe error; 0 for the other kinds.
  int os_error() const { return os_error_; }
  // The cause the message was worded around (a disk's text, a damaged
  // record's reason, the change a running job refused); empty when the
  // message is all.
  const std::string& cause() const { return cause_; }
  // The other side's own code for the failure; empty when it gave none.
  const std::string& code() const { return code_; }
  bool has_code(std::string_view code) const { return !code_.empty() && code_ == code; }
  // What the failure means for a second try, when the side that made it
  // said (the engine names it beside its code); none otherwise.
  const std::optional<FailureKind>& failure() const { return failure_; }
  Error with_failure(std::optional<FailureKind> failure) && {
    failure_ = failure;
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
  int os_error_;
  std::string cause_;
  std::string code_;
  std::optional<FailureKind> failure_;
};

// What a failure means for a second try (FailureKind, the job's and the
// page's `errorKind`, by which the page words it and offers a retry): the one
// place a kind becomes what the user is told. What the side that made the
// failure named holds; otherwise its kind says. The switch names every kind,
// so that a kind added is placed here.
inline FailureKind failure_kind(const Error& error) {
  if (error.failure()) return *error.failure();
  switch (error.kind()) {
    case ErrorKind::Timeout:
    case ErrorKind::Exited:
    case ErrorKind::NotStarted:
    case ErrorKind::Pipe: return FailureKind::Transient;
    case ErrorKind::Os:
    case ErrorKind::NotFound:
    case ErrorKind::OwnedByOther:
    case ErrorKind::Running:
    case ErrorKind::NotDone:
    case ErrorKind::Corrupt:
    case ErrorKind::TooLarge: return FailureKind::Storage;
    case ErrorKind::Invalid:
    case ErrorKind::Refused:
    case ErrorKind::Failed:
    case ErrorKind::Cancelled:
    case ErrorKind::Stopped:
    case ErrorKind::Rpc:
    case ErrorKind::BadResponse: return FailureKind::Engine;
  }
  return FailureKind::Engine;
}

// An Error thrown: the form a failure takes where it is caught many frames
// above the place it happened (the job and book stores' refusals, caught by
// the command, the runner step or the API route that called the store). The
// catcher reads the Error itself, kind and all; what() is its message, the
// text the user reads.
class Raised : public std::exception {
 public:
  explicit Raised(Error error) : error_(std::move(error)) {}
  const Error& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.message().c_str(); }

 private:
  Error error_;
};

// Reading the side a Result does not hold is a fault in the caller, not a
// failure to handle: it stops the program in every build, saying what was
// misused, rather than hand back a reference to nothing (an assert vanishes
// under NDEBUG, and the release build is the one users run).
[[noreturn]] inline void misused_result(const char* what) {
  std::fprintf(stderr, "kelsa::Result misused: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline constexpr const char* kValueOfError = "value() of a Result that holds an error";
inline constexpr const char* kErrorOfValue = "error() of a Result that holds no error";

// A value of type T, or the failure E that kept it from being made.
template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>, "a value and its error must differ in type");

 public:
  // From a value (or anything a T is made from), or from an error.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, E> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // The failure; only when !ok().
  const E& error() const& {
    if (ok()) misused_result(kErrorOfValue);
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    if (ok()) misused_result(kErrorOfValue);
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  T& checked_value() {
    if (!ok()) misused_result(kValueOfError);
    return *std::get_if<0>(&v_);
  }
  std::variant<T, E> v_;
};

// Success, or the failure E.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    if (!error_) misused_result(kErrorOfValue);
    return *error_;
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace kelsa
