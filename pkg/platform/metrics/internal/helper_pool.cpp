#include "platform/metrics/internal/helper_pool.h"

#include <utility>

namespace platform::metrics::internal {

HelperPool::HelperPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

HelperPool::~HelperPool() {
  stopping_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (auto& t : threads_) t.join();
}

void HelperPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  generation_.fetch_add(1);
  // Costs a system call only when a helper sleeps.
  generation_.notify_one();
}

bool HelperPool::tryPop(std::function<void()>& task) {
  std::lock_guard lock(mu_);
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

void HelperPool::run() {
  for (;;) {
    // Read before looking at the queue: a task posted after this read changes the
    // generation, so the wait below returns at once instead of missing it.
    uint32_t seen = generation_.load();
    std::function<void()> task;
    if (tryPop(task)) {
      task();
      continue;
    }
    if (stopping_.load()) return;
    generation_.wait(seen);
  }
}

}  // namespace platform::metrics::internal
