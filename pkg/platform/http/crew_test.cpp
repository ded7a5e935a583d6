#include "platform/http/internal/crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using platform::http::internal::Crew;
using namespace std::chrono_literals;

// A gate that handlers wait at until it opens.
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
  // Waits until `n` handlers wait here; false after ten seconds.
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

// A handler as the server runs one: marked busy while it runs.
template <typename F>
void post(boost::asio::io_context& io, F f) {
  boost::asio::post(io, [f = std::move(f)]() mutable {
    Crew::Busy busy;
    f();
  });
}

// Stops the crew once the handlers let go, so that it may be destroyed.
bool stopWhenDone(Crew& crew) {
  for (int i = 0; i < 1000; ++i) {
    if (crew.Stop()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(CrewTest, BlockedHandlersDelayNoReadyOne) {
  boost::asio::io_context io;
  Crew crew(io, 4, 1024);
  crew.Start();
  Gate gate;
  for (int i = 0; i < 40; ++i) post(io, [&gate] { gate.Wait(); });
  // Each gets a member of its own within a few looks, not one at a time.
  ASSERT_TRUE(gate.AwaitWaiting(40));
  std::promise<void> ran;
  post(io, [&ran] { ran.set_value(); });
  // Bounded only against a hang.
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // Doubling overshoots the blocked ones at most twofold, beside the warm ones.
  EXPECT_LE(crew.members(), 2 * 40u + 4);
  gate.Open();
  ASSERT_TRUE(stopWhenDone(crew));
}

TEST(CrewTest, PastTheCapHandlersWaitInOrder) {
  boost::asio::io_context io;
  Crew crew(io, 1, 2);
  crew.Start();
  Gate gate, second;
  post(io, [&gate] { gate.Wait(); });
  ASSERT_TRUE(gate.AwaitWaiting(1));
  post(io, [&second] { second.Wait(); });  // gets the second member once the first is stuck
  ASSERT_TRUE(second.AwaitWaiting(1));
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  for (int i = 0; i < 3; ++i) {
    post(io, [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      if (order.size() == 3) all.set_value();
    });
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty()) << "a handler ran past the cap";
  }
  EXPECT_EQ(crew.members(), 2u);
  gate.Open();  // one member comes free and takes the waiting handlers one after the other
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  second.Open();
  ASSERT_TRUE(stopWhenDone(crew));
}

// Handlers that are long on a CPU are slow, not blocked: more threads would only crowd it.
TEST(CrewTest, SlowHandlersAddNoMember) {
  boost::asio::io_context io;
  Crew crew(io, 2, 64);
  crew.Start();
  std::atomic<int> ended{0};
  for (int i = 0; i < 6; ++i) {
    post(io, [&ended] {
      auto until = std::chrono::steady_clock::now() + 100ms;
      while (std::chrono::steady_clock::now() < until) {
      }
      ++ended;
    });
  }
  for (int i = 0; i < 1000 && ended < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended, 6);
  EXPECT_EQ(crew.members(), 2u);
  ASSERT_TRUE(stopWhenDone(crew));
}

// Stop waits for members outside a handler only: one stuck in its handler leaves the crew to
// it, and what was still queued never runs.
TEST(CrewTest, StopDoesNotWaitForABlockedHandler) {
  auto* io = new boost::asio::io_context;
  auto* crew = new Crew(*io, 4, 4);
  crew->Start();
  Gate gate;
  std::atomic<bool> after_stop{false};
  post(*io, [&] {
    gate.Wait();
    after_stop = true;
  });
  ASSERT_TRUE(gate.AwaitWaiting(1));
  auto stopped = std::async(std::launch::async, [&] { return crew->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  bool dropped_ran = false;
  post(*io, [&] { dropped_ran = true; });  // the io_context has stopped
  EXPECT_FALSE(after_stop);
  gate.Open();
  for (int i = 0; i < 1000 && crew->members() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(crew->members(), 0u);
  EXPECT_TRUE(after_stop);
  EXPECT_FALSE(dropped_ran);
  delete crew;  // every member has left it
  delete io;
}

}  // namespace
