#include "platform/metrics/internal/helper_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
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

// std::atomic's own wait polls and yields the processor several times before it sleeps;
// these go to the futex at once, since the caller has polled already.
void futexWait(const std::atomic<uint32_t>& word, uint32_t old) {
  syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr,
          nullptr, 0);
}

void futexWake(const std::atomic<uint32_t>& word, int threads) {
  syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE_PRIVATE, threads, nullptr,
          nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void Beacon::Bump(bool all) {
  // Sequentially consistent on both sides: either the sleeper sees the new value before it
  // sleeps, or this sees the sleeper and wakes it.
  value_.fetch_add(1);
  if (sleepers_.load() != 0) futexWake(value_, all ? INT_MAX : 1);
}

void Beacon::AwaitChange(uint32_t old, std::chrono::nanoseconds spin) const {
  auto until = std::chrono::steady_clock::now() + spin;
  while (value_.load() == old) {
    if (std::chrono::steady_clock::now() >= until) {
      sleepers_.fetch_add(1);
      // The kernel compares the word with `old` again, so a bump in between is not missed.
      while (value_.load() == old) futexWait(value_, old);
      sleepers_.fetch_sub(1);
      return;
    }
    for (int i = 0; i < 16 && value_.load() == old; ++i) cpuRelax();
  }
}

HelperPool::HelperPool(size_t threads) {
  // Counted as waiting from the start, so that work posted before a helper first runs is
  // still handed to it.
  waiting_.store(static_cast<int>(threads));
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

HelperPool::~HelperPool() {
  stopping_.store(true);
  generation_.Bump(true);
  for (auto& t : threads_) t.join();
}

void HelperPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  queued_.fetch_add(1);
  // Costs a system call only when a helper sleeps, and wakes one helper for the one task; a
  // polling one sees the change itself.
  generation_.Bump(false);
}

size_t HelperPool::idle() const {
  int n = waiting_.load(std::memory_order_relaxed) - queued_.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool HelperPool::tryPop(std::function<void()>& task) {
  std::lock_guard lock(mu_);
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.fetch_sub(1);
  return true;
}

void HelperPool::run() {
  std::chrono::nanoseconds spin = kSpin;
  for (;;) {
    // Read before looking at the queue: a task posted after this read changes the
    // generation, so the wait below returns at once instead of missing it.
    uint32_t seen = generation_.load();
    std::function<void()> task;
    if (tryPop(task)) {
      waiting_.fetch_sub(1);
      task();
      waiting_.fetch_add(1);
      continue;
    }
    if (stopping_.load()) return;
    auto begin = std::chrono::steady_clock::now();
    generation_.AwaitChange(seen, spin);
    spin = std::chrono::steady_clock::now() - begin < kSpin ? kSpin : std::chrono::nanoseconds(0);
  }
}

}  // namespace platform::metrics::internal
