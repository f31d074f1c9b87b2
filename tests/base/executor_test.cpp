// The bounded pool: a waiting task does not hold up the next one until the
// bound is reached, queued tasks run in their order, and the shutdown runs
// what was queued and joins every thread.
#include "base/executor.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace {

// A task that reports that it runs, then waits until it is let go.
struct Gate {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::function<void()> task() {
    return [this] {
      started.set_value();
      released.wait();
    };
  }
};

struct Order {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::function<void()> task(const std::string& name) {
    return [this, name] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return ran;
  }
};

TEST(Executor, GrowsUpToItsBoundThenQueuesInOrder) {
  executor::Executor pool("test-pool", 2);
  Gate first, second;
  Order order;
  ASSERT_TRUE(pool.submit(first.task()));
  ASSERT_TRUE(pool.submit(second.task()));
  // Both wait at once: the second did not wait for the first.
  first.started.get_future().wait();
  second.started.get_future().wait();
  ASSERT_TRUE(pool.submit(order.task("third")));
  ASSERT_TRUE(pool.submit(order.task("fourth")));
  EXPECT_EQ(pool.threads(), 2u);
  // Both threads are taken: the later tasks wait for one of them.
  EXPECT_EQ(order.seen(), std::vector<std::string>{});

  // The first thread to come free takes them one after the other.
  first.release.set_value();
  for (int i = 0; i < 2000 && order.seen().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(order.seen(), (std::vector<std::string>{"third", "fourth"}));
  second.release.set_value();
  pool.shutdown();  // before the gates its tasks wait on go
}

TEST(Executor, ShutdownRunsWhatIsQueuedJoinsAndRefusesMore) {
  executor::Executor pool("test-pool", 1);
  Gate busy;
  Order order;
  ASSERT_TRUE(pool.submit(busy.task()));
  busy.started.get_future().wait();
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(pool.submit(order.task(name)));

  std::thread closing([&] { pool.shutdown(); });
  busy.release.set_value();
  closing.join();
  EXPECT_EQ(order.seen(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.submit(order.task("late")));
  EXPECT_EQ(order.seen().size(), 3u);
}

TEST(Executor, AThrowingTaskIsToldInTheLogAndLeavesTheThreadForTheNext) {
  logging::Capture log("kelsa_ocr_lib=error");
  executor::Executor pool("test-pool", 1);
  Order order;
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("fault in a task"); }));
  ASSERT_TRUE(pool.submit(order.task("next")));
  pool.shutdown();
  EXPECT_EQ(order.seen(), std::vector<std::string>{"next"});
  EXPECT_TRUE(log.contains("fault in a task")) << ::testing::PrintToString(log.lines());
}

}  // namespace
