// Members run the io_context, so a request is read, handled and answered on one thread, and
// the common case costs no hand-over. What keeps a blocked handler from holding up ready
// requests is the watcher: while any member is inside a handler it looks every tick at how
// long each has been inside. When fewer than `warm` members are free (not stuck), no handler
// ended during the last tick and no other thread of the process is on a CPU or waiting for one
// (the members are blocked, not slow), it starts as many new members as are stuck, and at
// least enough to make `warm` free again, up to the cap: new members take the requests that
// were waiting, and if those block too, the next look doubles the crew again, so hundreds of
// blocked handlers get threads of their own within a few ticks, while a busy machine adds none.
#include "platform/http/internal/crew.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/base/file.h"

namespace platform::http::internal {

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kStuckNanos = std::chrono::nanoseconds(Crew::kStuck).count();

// Whether a thread of this process other than the caller is running or waiting for a CPU,
// as the kernel says: a handler may be waiting on one (a collector's helper), or the machine
// is busy and the members wait for their turn.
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
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<size_t>(n));
    size_t paren = stat.rfind(')');  // the thread's name may hold anything
    found = paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] == 'R';
  }
  ::closedir(dir);
  return found;
}

}  // namespace

thread_local Crew::Member* Crew::current_ = nullptr;

Crew::Crew(boost::asio::io_context& io, size_t warm, size_t cap)
    : io_(io), warm_(std::max<size_t>(warm, 1)), cap_(std::max(cap, warm_)) {}

Crew::~Crew() {
  if (watcher_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wakeWatcher();
    watcher_.join();
  }
}

void Crew::Start() {
  {
    std::lock_guard lock(mu_);
    members_ += warm_;
  }
  start(warm_);
  watcher_ = std::thread([this] { watch(); });
}

void Crew::start(size_t n) {
  for (size_t started = 0; started < n; ++started) {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the requests wait for running members, or for the
      // watcher's next look.
      std::lock_guard lock(mu_);
      members_ -= n - started;
      ended_.notify_all();
      return;
    }
  }
}

bool Crew::Stop() {
  io_.stop();
  std::unique_lock lock(mu_);
  stopping_ = true;
  lock.unlock();
  wakeWatcher();
  if (watcher_.joinable()) watcher_.join();
  lock.lock();
  // Members outside a handler leave the stopped io_context at once; the others only when
  // their handler returns. One may still enter a handler it had begun to reach, so the count
  // is looked at again now and then, not only when a member ends.
  while (!std::all_of(running_.begin(), running_.end(), [](const Member* m) {
    return m->busy_since.load() != 0;
  }) || running_.size() != members_) {
    ended_.wait_for(lock, kTick);
  }
  return members_ == 0;
}

size_t Crew::members() const {
  std::lock_guard lock(mu_);
  return members_;
}

Crew::Busy::Busy() {
  Member* m = current_;
  // Only the outermost guard of a member marks it.
  if (m == nullptr || m->busy_since.load(std::memory_order_relaxed) != 0) return;
  member_ = m;
  // Sequentially consistent, paired with the watcher's: either it sees this member busy, or
  // this sees it asleep and wakes it.
  m->busy_since.store(steadyNanos());
  Crew* crew = m->crew;
  if (crew->asleep_.load() != 0) {
    crew->asleep_.store(0);
    crew->asleep_.notify_one();
  }
}

Crew::Busy::~Busy() {
  if (member_ == nullptr) return;
  // The member alone writes its count.
  member_->done.store(member_->done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  member_->busy_since.store(0, std::memory_order_release);
}

void Crew::wakeWatcher() {
  asleep_.store(0);
  asleep_.notify_one();
  tick_.notify_all();
}

void Crew::watch() {
  std::unique_lock lock(mu_);
  uint64_t last_done = 0;  // at the last look
  bool looked = false;     // whether there was a last look since waking
  while (!stopping_) {
    const int64_t now = steadyNanos();
    size_t busy = 0, stuck = 0;
    uint64_t done = retired_done_;
    for (const Member* m : running_) {
      int64_t since = m->busy_since.load();
      busy += since != 0;
      stuck += since != 0 && now - since >= kStuckNanos;
      done += m->done.load(std::memory_order_relaxed);
    }
    if (busy == 0) {
      stuck_ = 0;
      looked = false;
      // Sleep until a member enters a handler: it sees the flag, or this sees it busy.
      asleep_.store(1);
      bool none = std::none_of(running_.begin(), running_.end(),
                               [](const Member* m) { return m->busy_since.load() != 0; });
      if (none && !stopping_) {
        lock.unlock();
        asleep_.wait(1);
        lock.lock();
      }
      asleep_.store(0);
      continue;
    }
    // Handlers that ended since the last look: the members are getting through their work.
    const bool progress = !looked || done != last_done;
    last_done = done;
    looked = true;
    stuck_ = stuck;
    const size_t free = members_ - std::min(members_, stuck);  // members starting count as free
    size_t n = 0;
    if (free < warm_ && !progress && members_ < cap_) {
      n = std::min(cap_ - members_, std::max(warm_ - free, stuck));
    }
    if (n > 0) {
      // A thread on a CPU, or waiting for one, means the work is slow, not blocked: more
      // threads would only crowd the processors and hold memory.
      lock.unlock();
      bool slow = anotherOnCpu();
      lock.lock();
      n = slow || stopping_ ? 0 : std::min(n, cap_ - std::min(cap_, members_));
      members_ += n;
      if (n > 0) {
        lock.unlock();
        start(n);
        lock.lock();
      }
    }
    tick_.wait_for(lock, kTick, [this] { return stopping_; });
  }
}

void Crew::work() {
  Member self;
  self.crew = this;
  std::list<Member*>::iterator place;
  bool warm;
  {
    std::lock_guard lock(mu_);
    place = running_.insert(running_.end(), &self);
    // The first `warm` members to arrive stay for good; the others end once idle.
    warm = warm_members_ < warm_;
    warm_members_ += warm;
  }
  current_ = &self;
  {
    // Without it, run() would return whenever no operation is pending. It goes before the
    // member counts as ended, since the io_context may be destroyed from then on.
    auto keep = boost::asio::make_work_guard(io_);
    if (warm) {
      io_.run();
    } else {
      while (!io_.stopped()) {
        if (io_.run_one_for(kIdle) > 0) continue;
        std::lock_guard lock(mu_);
        // Idle for kIdle: a spare one leaves while more than `warm` would still be free.
        if (members_ - std::min(members_, stuck_) > warm_) break;
      }
    }
  }
  current_ = nullptr;
  std::unique_lock lock(mu_);
  if (!warm && !stopping_ && members_ - 1 == warm_members_) {
    // The last spare one: the crew is back to its warm members. What the spare ones allocated
    // and freed (their thread caches go back to the heap as they end) would otherwise stay
    // with the process.
    lock.unlock();
    (void)::malloc_trim(0);
    lock.lock();
  }
  running_.erase(place);
  retired_done_ += self.done.load(std::memory_order_relaxed);
  warm_members_ -= warm;
  --members_;
  // The last access to the crew: Stop may return, and the crew be destroyed, once it sees it.
  ended_.notify_all();
}

}  // namespace platform::http::internal
