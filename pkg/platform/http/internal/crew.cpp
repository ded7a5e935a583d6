#include "platform/http/internal/crew.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace platform::http::internal {

Crew::Crew(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}

void Crew::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // Every idle member takes one waiting task; only tasks beyond them need a new member.
    if (idle_ >= tasks_.size() || members_ >= cap_) {
      wake_.notify_one();
      return;
    }
    ++members_;
  }
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the task waits for a member that is running, or for the
    // member that a later Submit starts.
    std::lock_guard lock(mu_);
    --members_;
  }
}

bool Crew::Stop() {
  std::deque<std::function<void()>> dropped;  // destroyed once the lock is released
  std::unique_lock lock(mu_);
  stopping_ = true;
  dropped.swap(tasks_);
  wake_.notify_all();
  // Idle members end at once; the others only when their task returns.
  const size_t busy = members_ - idle_;
  ended_.wait(lock, [&] { return members_ <= busy; });
  return members_ == 0;
}

size_t Crew::members() const {
  std::lock_guard lock(mu_);
  return members_;
}

void Crew::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      bool woken = wake_.wait_for(lock, kIdle, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && members_ > kKeep) break;
    }
    if (tasks_.empty() || stopping_) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the member counts as idle
    lock.lock();
  }
  --members_;
  // The last access to the crew: Stop may destroy it once it sees the count drop.
  ended_.notify_all();
}

}  // namespace platform::http::internal
