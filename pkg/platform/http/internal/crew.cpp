#include "platform/http/internal/crew.h"

#include <algorithm>
#include <system_error>

namespace platform::http::internal {

thread_local Crew::Member* Crew::current_ = nullptr;

Crew::Crew(boost::asio::io_context& io, int base)
    : io_(io), base_(static_cast<size_t>(std::max(base, 1))) {}

void Crew::Run() {
  std::vector<std::thread> base;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 1; i < base_; ++i) {
      Member* m = add();
      base.emplace_back([this, m] {
        current_ = m;
        io_.run();
      });
    }
    current_ = add();
  }
  std::thread watcher([this] { watch(); });
  io_.run();
  for (auto& t : base) t.join();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  watcher.join();
  // Every extra member ends once it sees the io_context stopped.
  std::lock_guard lock(mu_);
  for (auto& m : members_) {
    if (m->thread.joinable()) m->thread.join();
  }
  current_ = nullptr;
}

void Crew::Enter() {
  if (!current_) return;
  current_->entered.fetch_add(1, std::memory_order_relaxed);
  current_->busy.store(true, std::memory_order_relaxed);
}

void Crew::Leave() {
  if (current_) current_->busy.store(false, std::memory_order_relaxed);
}

// Requires mu_.
Crew::Member* Crew::add() {
  members_.push_back(std::make_unique<Member>());
  return members_.back().get();
}

// Members able to take I/O and new requests. Requires mu_.
size_t Crew::available() const {
  size_t n = 0;
  for (const auto& m : members_) n += !m->ended && !m->stuck;
  return n;
}

void Crew::watch() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, kTick, [this] { return stopping_; })) {
    for (auto& m : members_) {
      uint64_t entered = m->entered.load(std::memory_order_relaxed);
      m->stuck = !m->ended && m->busy.load(std::memory_order_relaxed) && entered == m->seen;
      m->seen = entered;
    }
    // Members that ended have left their function: join them so their stacks are freed.
    std::erase_if(members_, [](const std::unique_ptr<Member>& m) {
      if (!m->ended) return false;
      m->thread.join();
      return true;
    });
    for (size_t n = available(); n < base_; ++n) {
      Member* m = add();
      try {
        m->thread = std::thread([this, m] { extra(m); });
      } catch (const std::system_error&) {
        // No thread to be had now: the next tick tries again.
        members_.pop_back();
        break;
      }
    }
  }
}

void Crew::extra(Member* m) {
  current_ = m;
  for (;;) {
    if (io_.run_one_for(kIdle) > 0) continue;
    if (io_.stopped()) return;
    std::lock_guard lock(mu_);
    if (available() > base_) {
      m->ended = true;
      return;
    }
  }
}

}  // namespace platform::http::internal
