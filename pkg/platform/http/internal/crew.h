// The threads that run the server's io_context: each moves bytes and runs the handler of the
// request it has just read, with no hand-over to another thread. A handler may block on a
// file, the database or a collector; when so many members are stuck in one handler call that
// fewer than a few are left to serve, and the process is waiting rather than computing, more
// members are started at once, doubling while they keep getting stuck, up to a cap: a blocked
// handler then holds up no ready request for longer than a moment, as with a thread per
// connection, while ready requests share a few threads. Members beyond the first few end after
// a while without work.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace platform::http::internal {

class Crew {
  struct Member;

 public:
  // A scrape takes well under a millisecond of CPU time; even on a loaded machine one that
  // runs this long waits on something. Short beside what a client waits for an answer.
  static constexpr auto kStuck = std::chrono::milliseconds(10);
  // How often the watcher looks at the members while any is inside a handler.
  static constexpr auto kTick = std::chrono::milliseconds(5);
  // A member beyond the warm ones ends after this long without work; it bounds only how long
  // a spare thread is kept.
  static constexpr auto kIdle = std::chrono::seconds(2);

  // `warm` members (at least one) are started by Start and run `io` until it stops; at most
  // `cap` run at once.
  Crew(boost::asio::io_context& io, size_t warm, size_t cap);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Requires that Stop returned true, or that Start was never called.
  ~Crew();

  // Starts the warm members and the watcher. Call once.
  void Start();
  // Stops the io_context and waits for every member that is not inside a handler to end.
  // True when every member has ended; false while some are still inside a handler: the crew
  // must then never be destroyed, since they come back to it when their handler returns.
  bool Stop();

  // Members now running, idle ones included.
  size_t members() const;

  // Marks the calling member as inside a handler (or any call that may block) for the guard's
  // life; on a thread that is no member it does nothing. Cheap: no lock, no system call
  // unless the watcher sleeps.
  class Busy {
   public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Member* member_ = nullptr;  // the member this guard marked; null when it marked none
  };

 private:
  struct Member {
    // Nanoseconds of the steady clock when the member entered its current handler; 0 outside.
    std::atomic<int64_t> busy_since{0};
    std::atomic<uint64_t> done{0};  // handler calls ended; written by the member alone
    Crew* crew = nullptr;
  };

  void start(size_t n);  // requires mu_ not held; `n` already counted in members_
  void work();
  void watch();
  void wakeWatcher();  // requires mu_ not held

  static thread_local Member* current_;  // the calling thread's member; null on others

  boost::asio::io_context& io_;
  const size_t warm_;
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable ended_;  // a member ended
  std::condition_variable tick_;   // stopping, for the watcher's sleep between looks
  std::list<Member*> running_;     // the members, each on its own stack; guarded by mu_
  size_t members_ = 0;             // started, not yet ended; guarded by mu_
  size_t warm_members_ = 0;        // members that stay until Stop; guarded by mu_
  size_t stuck_ = 0;               // members counted stuck at the watcher's last look; mu_
  uint64_t retired_done_ = 0;      // handler calls ended by members that have ended; mu_
  bool stopping_ = false;          // guarded by mu_
  // Set while the watcher sleeps until some member enters a handler; a member entering one
  // clears it and wakes the watcher.
  std::atomic<int> asleep_{0};
  std::thread watcher_;
};

}  // namespace platform::http::internal
