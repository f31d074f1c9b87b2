// Starting child processes the way every part of the program does: a program
// looked up on PATH, an explicit environment, chosen standard descriptors, no
// other descriptor of the program, and default signal handling.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace process {

// What a child's standard input, output or error is: a descriptor of the
// program (copied into place), or one of these.
inline constexpr int kInherit = -1;  // the program's own
inline constexpr int kDevNull = -2;  // /dev/null

struct Stdio {
  int in = kInherit;
  int out = kInherit;
  int err = kInherit;
  // A descriptor of the program the child gets as its descriptor 3 (the
  // data folder's lock handed over by a restart); none when below 0.
  int handed_over = -1;
};

// Starts `argv[0]` with `argv` and the environment `env` ("NAME=value"
// entries). Descriptors above standard error (but a handed-over one) are closed in the child, even
// those opened without close-on-exec: a child holding a pipe or a socket of
// the program keeps it open after the program closed its end. The program
// ignores SIGPIPE and its threads may block signals; the child starts with
// default dispositions and an empty mask. Returns 0 and sets `pid`, or the
// error number.
int spawn(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& env, const Stdio& stdio);
// The same, running `program` (a path, or a name looked up on PATH) with
// `argv` as its arguments, argv[0] included.
int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
          const std::vector<std::string>& env, const Stdio& stdio);

}  // namespace process
