// Long-lived helper threads that run posted tasks: the registry hands them collection work, so
// a scrape never waits for a thread to start. A helper that finished a task polls for the next
// one for a few microseconds (back-to-back scrapes then hand work over without a system call),
// then sleeps on a futex: idle helpers cost no CPU. Work is only handed to helpers that wait
// for it; while every helper is busy the poster does the work itself, which costs no wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::metrics::internal {

// A counter that threads wait on until it changes. Bump wakes sleepers with a system call
// only while some thread sleeps on it; a waiter polls first, then sleeps on a futex (never
// yielding the processor in between, which under load costs more than it saves).
class Beacon {
 public:
  uint32_t load() const { return value_.load(); }
  // Adds one and wakes one thread sleeping in AwaitChange, or every one when `all`.
  void Bump(bool all);
  // Returns once the counter no longer holds `old`: polls it for up to `spin` first.
  void AwaitChange(uint32_t old, std::chrono::nanoseconds spin) const;

 private:
  std::atomic<uint32_t> value_{0};
  mutable std::atomic<uint32_t> sleepers_{0};  // threads inside the futex wait, or entering it
};

class HelperPool {
 public:
  // Starts `threads` helpers.
  explicit HelperPool(size_t threads);
  // Lets the helpers finish the tasks already posted, then joins them.
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  size_t size() const { return threads_.size(); }
  // Queues `task` for the first helper that is free. Safe from any thread.
  void Post(std::function<void()> task);
  // The number of helpers waiting for work and not yet handed a task: an estimate, which a
  // poster uses to skip posting work that no helper would take up before it does so itself.
  size_t idle() const;

 private:
  // How long a helper polls for work after a task before it sleeps. It polls only while work
  // has lately come within that time: when tasks come further apart (or the machine is so busy
  // that a poll is mostly lost time), it sleeps at once until the next one comes soon again.
  static constexpr std::chrono::microseconds kSpin{20};

  bool tryPop(std::function<void()>& task);
  void run();

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  // Bumped after every change that a sleeping helper must see (a task posted, stopping); the
  // helpers wait on it.
  Beacon generation_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> waiting_{0};       // helpers looking for work
  std::atomic<int> queued_{0};        // tasks posted and not yet taken
  std::vector<std::thread> threads_;  // fixed once the constructor returns
};

}  // namespace platform::metrics::internal
