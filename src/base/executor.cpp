#include "base/executor.hpp"

#include <pthread.h>

#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/log.hpp"

namespace executor {

namespace {
constexpr std::string_view kLogTarget = "kelsa_ocr_lib::executor";
}  // namespace

Executor::Executor(const std::string& name, size_t max_threads)
    : name_(name.substr(0, 15)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

Executor::~Executor() { shutdown(); }

bool Executor::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(task));
  // Each waiting thread takes one queued task; a task no waiting thread will
  // take gets a thread of its own while the bound allows.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    } catch (const std::system_error&) {
      // The system has no thread to spare: the task waits for one of ours,
      // unless there is none.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

void Executor::work(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // A stop ends the wait only once nothing is queued: queued tasks are
    // owed their run.
    bool has_task = wake_.wait(lock, stop, [&] { return !queue_.empty(); });
    --idle_;
    if (!has_task) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // A task answers its own failures; one that escapes is a fault in the
      // task, told in the log, and the thread goes on serving the queue.
      logging::error(kLogTarget, "后台任务异常结束", {{"error", e.what()}});
    } catch (...) {
      logging::error(kLogTarget, "后台任务异常结束", {{"error", "unknown exception"}});
    }
    task = nullptr;  // what the task holds goes before the lock is taken again
    lock.lock();
  }
}

void Executor::shutdown() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins
}

size_t Executor::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace executor
