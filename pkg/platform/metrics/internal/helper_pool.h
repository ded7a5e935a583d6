// Long-lived helper threads that run posted tasks: the registry hands them collection work, so
// a scrape never waits for a thread to start. A helper that finished a task polls for the next
// one for a few microseconds (back-to-back scrapes then hand work over without a system call),
// then sleeps on a futex wait: idle helpers cost no CPU.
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

// Returns once `word` no longer holds `old`: polls it for up to `spin` first, then sleeps on
// std::atomic's wait, to be woken by a notify after the change.
void AwaitChange(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::nanoseconds spin);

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

 private:
  // How long a helper polls for work after a task before it sleeps.
  static constexpr std::chrono::microseconds kSpin{20};

  bool tryPop(std::function<void()>& task);
  void run();

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  // Bumped after every change that a sleeping helper must see (a task posted, stopping); the
  // helpers wait on it.
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;  // fixed once the constructor returns
};

}  // namespace platform::metrics::internal
