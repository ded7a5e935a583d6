// The threads that run the server's io_context. Handlers run on the thread that read their
// request and may block on a file, the database or a collector; the crew keeps enough of its
// members free for I/O and new connections by starting more while some are stuck in handlers.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http::internal {

// Enter and Leave bracket every call into handlers on a member; a watcher thread looks at the
// members every tick and counts those still inside the handler call they were in at the last
// tick as stuck. When fewer than `base` members are left that are not stuck, it starts more.
// A busy member costs nothing shared: it only bumps counters of its own. Members beyond the
// first `base` end after a while without work.
class Crew {
 public:
  // `base` members (at least one) run the io_context for as long as it runs.
  Crew(boost::asio::io_context& io, int base);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs the io_context on the calling thread and base-1 others until it stops; then waits for
  // every member.
  void Run();

  // Mark the calling thread, when it is a member, as inside / outside a handler call.
  void Enter();
  void Leave();

 private:
  // A handler call seen at two ticks in a row is stuck: it has run for one tick at least.
  // A scrape takes well under a millisecond, but a loaded machine may keep a thread off the
  // CPU for many: the tick is long enough that only calls that wait on something count.
  static constexpr auto kTick = std::chrono::milliseconds(100);
  // An extra member that found no work for this long ends, unless it is needed. It bounds
  // nothing a client sees: only how long a spare thread is kept.
  static constexpr auto kIdle = std::chrono::seconds(30);

  struct Member {
    std::atomic<uint64_t> entered{0};  // handler calls begun; written by the member only
    std::atomic<bool> busy{false};     // inside a handler call; written by the member only
    uint64_t seen = 0;                 // `entered` at the last tick; guarded by mu_
    bool stuck = false;                // guarded by mu_
    bool ended = false;                // an extra member that returned; guarded by mu_
    std::thread thread;                // extra members only; guarded by mu_
  };

  Member* add();
  size_t available() const;
  void watch();
  void extra(Member* m);

  boost::asio::io_context& io_;
  const size_t base_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Member>> members_;  // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  static thread_local Member* current_;           // the member this thread is, if any
};

// Marks the calling member busy for its scope.
class Busy {
 public:
  explicit Busy(Crew& crew) : crew_(crew) { crew_.Enter(); }
  ~Busy() { crew_.Leave(); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Crew& crew_;
};

}  // namespace platform::http::internal
