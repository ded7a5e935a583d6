#include "platform/http/internal/crew.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform::http::internal {

Crew::Crew(size_t warm, size_t cap)
    : warm_(std::max<size_t>(warm, 1)), cap_(std::max(cap, warm_)), watcher_([this] { watch(); }) {}

Crew::~Crew() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  watch_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void Crew::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // Every idle member takes one waiting task; only tasks beyond them need a new member.
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
      return;
    }
    // Past the warm members the task waits: for one of them, or for the watcher when they
    // are stuck.
    if (members_ >= warm_) return;
    ++members_;
  }
  start(1);
}

void Crew::start(size_t n) {
  for (size_t started = 0; started < n; ++started) {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the tasks wait for running members, or for the watcher's
      // next look.
      std::lock_guard lock(mu_);
      members_ -= n - started;
      return;
    }
  }
}

bool Crew::Stop() {
  std::deque<std::function<void()>> dropped;  // destroyed once the lock is released
  std::unique_lock lock(mu_);
  stopping_ = true;
  dropped.swap(tasks_);
  wake_.notify_all();
  watch_.notify_all();
  // Idle members end at once; the others only when their task returns.
  const size_t busy = members_ - idle_;
  ended_.wait(lock, [&] { return members_ <= busy; });
  lock.unlock();
  if (watcher_.joinable()) watcher_.join();
  lock.lock();
  return members_ == 0;
}

size_t Crew::members() const {
  std::lock_guard lock(mu_);
  return members_;
}

namespace {

// Whether a thread of this process other than the caller is running or waiting for a CPU,
// as the kernel says: a handler may be waiting on one (a collector's helper).
bool anotherOnCpu() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  const auto self = static_cast<long>(::gettid());
  bool found = false;
  while (!found) {
    // cppcheck-suppress readdirCalled ; safe on a stream of our own (readdir_r is deprecated)
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    long tid = std::strtol(e->d_name, nullptr, 10);
    if (tid <= 0 || tid == self) continue;
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<size_t>(n));
    size_t paren = stat.rfind(')');  // the thread's name may hold anything
    found = paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] == 'R';
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void Crew::watch() {
  std::unique_lock lock(mu_);
  uint64_t last_done = done_;
  while (!stopping_) {
    if (busy_ == 0) {
      watch_.wait(lock);
      last_done = done_;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // Tasks that ended since the last look: the members are getting through their work.
    const bool progress = done_ != last_done;
    last_done = done_;
    size_t stuck = 0;
    for (const Member* m : running_) {
      stuck +=
          m->busy_since != std::chrono::steady_clock::time_point{} && now - m->busy_since >= kStuck;
    }
    stuck_ = stuck;
    const size_t free = members_ - stuck;  // members starting count as free
    // While tasks still end, the members are slow, not blocked: on a busy machine, or queued
    // on something shared that more of them would only crowd (the database, the collectors'
    // helpers), adding memory and contention. Only when none ends for a tick are they taken
    // as blocked.
    size_t waiting = tasks_.size() > idle_ ? tasks_.size() - idle_ : 0;
    size_t n = free < warm_ && !progress
                   ? std::min(std::max(warm_ - free, waiting), cap_ - std::min(cap_, members_))
                   : 0;
    if (n > 0) {
      // A thread on a CPU, or waiting for one, means the work is slow, not blocked. Otherwise
      // too few are left to serve: whatever waits may wait on a blocked handler's behalf, so
      // each waiting task gets a member now, and `warm` are kept free for those to come.
      lock.unlock();
      bool slow = anotherOnCpu();
      lock.lock();
      n = slow || stopping_ ? 0 : std::min(n, cap_ - std::min(cap_, members_));
      members_ += n;
      lock.unlock();
      start(n);
      lock.lock();
    }
    watch_.wait_for(lock, kTick);
  }
}

void Crew::work() {
  Member self;
  std::unique_lock lock(mu_);
  auto place = running_.insert(running_.end(), &self);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      bool woken = wake_.wait_for(lock, kIdle, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && members_ - stuck_ > warm_) break;
    }
    if (tasks_.empty() || stopping_) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    self.busy_since = std::chrono::steady_clock::now();
    if (busy_++ == 0) watch_.notify_one();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the member counts as idle
    lock.lock();
    self.busy_since = {};
    ++done_;
    if (--busy_ == 0) stuck_ = 0;
  }
  running_.erase(place);
  --members_;
  // The last access to the crew: Stop may destroy it once it sees the count drop.
  ended_.notify_all();
}

}  // namespace platform::http::internal
