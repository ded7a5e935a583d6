#include "platform/http/internal/crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using platform::http::internal::Crew;
using namespace std::chrono_literals;

// A gate that tasks wait at until it opens.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` tasks wait here; false after ten seconds.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;  // guarded by mu_
  bool open_ = false;
};

void awaitNoMembers(const Crew& crew) {
  for (int i = 0; i < 1000 && crew.members() > 0; ++i) std::this_thread::sleep_for(10ms);
}

// Stops the crew once the tasks let go, so that it may be destroyed.
bool stopWhenDone(Crew& crew) {
  for (int i = 0; i < 1000; ++i) {
    if (crew.Stop()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(CrewTest, BlockedTasksDelayNoReadyOne) {
  Crew crew(4, 64);
  Gate gate;
  for (int i = 0; i < 40; ++i) crew.Submit([&gate] { gate.Wait(); });
  ASSERT_TRUE(gate.AwaitWaiting(40));
  std::promise<void> ran;
  crew.Submit([&ran] { ran.set_value(); });
  // Bounded only against a hang: a member of its own takes the task, after the grace, while
  // the others block.
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // The blocked ones, and no more than the warm ones kept free beside them.
  EXPECT_LE(crew.members(), 44u);
  gate.Open();
  ASSERT_TRUE(stopWhenDone(crew));
}

TEST(CrewTest, PastTheCapTasksWaitInOrder) {
  Crew crew(1, 2);
  Gate gate, second;
  crew.Submit([&gate] { gate.Wait(); });
  ASSERT_TRUE(gate.AwaitWaiting(1));
  crew.Submit([&second] { second.Wait(); });  // gets the second member once the first is stuck
  ASSERT_TRUE(second.AwaitWaiting(1));
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  for (int i = 0; i < 3; ++i) {
    crew.Submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      if (order.size() == 3) all.set_value();
    });
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty()) << "a task ran past the cap";
  }
  EXPECT_EQ(crew.members(), 2u);
  gate.Open();  // one member comes free and takes the waiting tasks one after the other
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  second.Open();
  ASSERT_TRUE(stopWhenDone(crew));
}

// Stop waits for idle members only: one stuck in its task leaves the crew to it.
TEST(CrewTest, StopDoesNotWaitForABlockedTask) {
  auto* crew = new Crew(4, 4);
  Gate gate;
  std::atomic<bool> after_stop{false};
  crew->Submit([&] {
    gate.Wait();
    after_stop = true;
  });
  crew->Submit([] {});
  ASSERT_TRUE(gate.AwaitWaiting(1));
  bool dropped_ran = false;
  auto stopped = std::async(std::launch::async, [&] {
    bool clean = crew->Stop();
    crew->Submit([&] { dropped_ran = true; });  // taken no more
    return clean;
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(after_stop);
  gate.Open();
  awaitNoMembers(*crew);
  EXPECT_EQ(crew->members(), 0u);
  EXPECT_TRUE(after_stop);
  EXPECT_FALSE(dropped_ran);
  delete crew;  // every member has left it
}

}  // namespace
