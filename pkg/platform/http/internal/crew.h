// The threads that run the server's handlers, apart from its I/O threads. A handler may block
// on a file, the database or a collector, so each call gets a thread of its own while fewer
// than the cap are running: a blocked handler then delays no ready one, as with a thread per
// connection, while the I/O threads stay free for sockets and new connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::http::internal {

// Submit hands a task to an idle member, or starts a member for it while fewer than `cap` are
// running; past the cap, tasks wait and run in the order they came. Members beyond the first
// few end after a while without work. Members are detached threads: a member stuck inside a
// task never holds up Stop, only the crew's destruction, which is why Stop says whether the crew
// may be destroyed. Safe to use from any thread.
class Crew {
 public:
  explicit Crew(size_t cap);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Requires that Stop returned true, or that no task was ever submitted.
  ~Crew() = default;

  // Runs `task` on a member. After Stop, drops it.
  void Submit(std::function<void()> task);
  // Drops the tasks still waiting, takes no more, and waits for the idle members to end. True
  // when every member has ended; false while some are still inside a task: the crew must then
  // never be destroyed, since they come back to it when their task returns.
  bool Stop();

  // Members now running, idle ones included.
  size_t members() const;

 private:
  // Members kept however long they idle, so that steady scrapes never wait for a thread start.
  static constexpr size_t kKeep = 4;
  // An idle member beyond kKeep ends after this long; it bounds only how long a spare thread
  // is kept.
  static constexpr auto kIdle = std::chrono::seconds(10);

  void work();

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable wake_;             // tasks came, or stopping
  std::condition_variable ended_;            // a member ended
  std::deque<std::function<void()>> tasks_;  // waiting for a member; guarded by mu_
  size_t members_ = 0;                       // guarded by mu_
  size_t idle_ = 0;                          // members waiting for a task; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace platform::http::internal
