// A pool of threads that grows with the work, up to a bound, and owns its
// threads: the program's short-lived work (a page's command, a page asset, a
// connection of the local API) runs here rather than on a thread of its own.
//
// A task starts at once on an idle thread, or on a new thread while fewer
// than `max_threads` run, so a task that waits minutes (for the engine, for
// a client) never holds up the next one until the bound is reached; past it,
// tasks wait in the order they came. Threads stay for the next task and are
// joined by shutdown() (and by the destructor).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace executor {

class Executor {
 public:
  // `name` names the threads (at most 15 bytes are kept).
  Executor(const std::string& name, size_t max_threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`. False when the executor is shut down, or when it has no
  // thread and none can be started (the caller answers for the task then).
  // A task must not throw; one that does is ended there and the thread goes on.
  bool submit(std::function<void()> task);

  // Takes no more tasks, lets the queued ones run, and joins every thread.
  // Never from a task of this executor.
  void shutdown();

  // Threads started so far (they are kept until shutdown).
  size_t threads() const;

 private:
  void work(std::stop_token stop);

  const std::string name_;
  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;  // threads waiting for a task
  bool closed_ = false;
};

}  // namespace executor
