// The threads that run the server's handlers, apart from its I/O threads. A handler may block
// on a file, the database or a collector; when so many members are stuck in one handler call
// that fewer than a few are left to serve, every waiting request gets a member of its own at
// once, up to a cap: a blocked handler then holds up no ready one for longer than a moment, as
// with a thread per connection, while a flood of ready requests is served by the members there
// are, and no more of them run at once (each costs memory: its buffers, a database connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace platform::http::internal {

// Submit hands a task to an idle member, or starts a member for it while fewer than `warm`
// are running; otherwise the task waits. A watcher looks at the members every tick while any
// is busy: one inside the same task for kStuck counts as stuck. While fewer than `warm` members
// are not stuck, no task ended during the last tick and no other thread of the process is on a
// CPU or waiting for one (the members are blocked, not slow), it starts enough to make `warm`
// of them free again, and one for every task waiting, up to `cap` members in all; past the
// cap, tasks wait and run in the order they came.
// Members beyond the first `warm` end after a while without work. Members are detached
// threads: a member stuck inside a task never holds up Stop, only the crew's destruction, which
// is why Stop says whether the crew may be destroyed. Safe to use from any thread.
class Crew {
 public:
  // A scrape takes about a millisecond of CPU time; even on a loaded machine one that runs
  // this long waits on something. Short beside what a client waits for an answer.
  static constexpr auto kStuck = std::chrono::milliseconds(10);
  static constexpr auto kTick = std::chrono::milliseconds(5);

  Crew(size_t warm, size_t cap);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Requires that Stop returned true, or that no task was ever submitted.
  ~Crew();

  // Runs `task` on a member. After Stop, drops it.
  void Submit(std::function<void()> task);
  // Drops the tasks still waiting, takes no more, and waits for the idle members to end. True
  // when every member has ended; false while some are still inside a task: the crew must then
  // never be destroyed, since they come back to it when their task returns.
  bool Stop();

  // Members now running, idle ones included.
  size_t members() const;

 private:
  // An idle member beyond the warm ones ends after this long; it bounds only how long a spare
  // thread is kept.
  static constexpr auto kIdle = std::chrono::seconds(10);

  struct Member {
    // When the member took its current task; the epoch while idle. Guarded by mu_.
    std::chrono::steady_clock::time_point busy_since{};
  };

  void start(size_t n);  // requires mu_ not held; `n` already counted in members_
  void work();
  void watch();

  const size_t warm_;
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable wake_;             // tasks came, or stopping
  std::condition_variable ended_;            // a member ended
  std::condition_variable watch_;            // a member became busy while none was
  std::deque<std::function<void()>> tasks_;  // waiting for a member; guarded by mu_
  std::list<Member*> running_;               // the members, each on its own stack; guarded by mu_
  size_t members_ = 0;                       // started, not yet ended; guarded by mu_
  size_t idle_ = 0;                          // members waiting for a task; guarded by mu_
  size_t busy_ = 0;                          // members inside a task; guarded by mu_
  size_t stuck_ = 0;       // busy members counted stuck at the last tick; guarded by mu_
  uint64_t done_ = 0;      // tasks ended; guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread watcher_;    // last: starts once the rest is set
};

}  // namespace platform::http::internal
