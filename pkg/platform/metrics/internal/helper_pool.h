// Long-lived helper threads that run posted tasks: the registry hands them collection work, so
// a scrape never waits for a thread to start. An idle helper spins only the few rounds that
// std::atomic's wait spins before it sleeps on a futex, so idle helpers cost no CPU.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::metrics::internal {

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
