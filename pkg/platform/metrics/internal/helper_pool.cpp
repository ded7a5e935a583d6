#include "platform/metrics/internal/helper_pool.h"

#include <utility>

namespace platform::metrics::internal {
namespace {

// Tells the core that this is a spin loop (lets its sibling hyper-thread run).
void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void AwaitChange(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::nanoseconds spin) {
  auto until = std::chrono::steady_clock::now() + spin;
  while (word.load() == old) {
    if (std::chrono::steady_clock::now() >= until) {
      word.wait(old);
      return;
    }
    for (int i = 0; i < 16 && word.load() == old; ++i) cpuRelax();
  }
}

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
  // Costs a system call only when a helper sleeps; a polling one sees the change itself.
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
    AwaitChange(generation_, seen, kSpin);
  }
}

}  // namespace platform::metrics::internal
