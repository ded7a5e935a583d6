// One read of a file shared by the scrapes that overlap on the same version of it: the first
// scrape reads, the others that arrive while it does wait for its outcome instead of reading
// the file again. Nothing is kept once the read is over, so a later scrape reads afresh.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace collector {

// One version of a file: the same device and inode, size and change times.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileVersion Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

template <typename Outcome>
class SharedRead {
 public:
  // Files smaller than this are read by every scrape on its own: reading one costs less than
  // waiting for another scrape's read (a wake-up through the kernel, twice), and only large
  // files make overlapping reads costly.
  static constexpr off_t kShareFrom = off_t{64} * 1024;

  // Returns read()'s outcome, from this call or, for a file of at least kShareFrom bytes, from
  // the one under way for `version`. Should read() throw, the callers waiting for it get a
  // default Outcome.
  template <typename Fn>
  Outcome Run(const FileVersion& version, Fn read) {
    if (version.size < kShareFrom) return read();
    std::unique_lock<std::mutex> lock(mu_);
    if (latest_ && latest_->version == version) {
      std::shared_ptr<Flight> joined = latest_;
      lock.unlock();
      std::unique_lock<std::mutex> wait(joined->mu);
      joined->done_cv.wait(wait, [&] { return joined->done; });
      return joined->outcome;
    }
    auto flight = std::make_shared<Flight>();
    flight->version = version;
    latest_ = flight;
    lock.unlock();

    // Published on every way out, so that no waiting caller is left behind.
    struct Publish {
      SharedRead& self;
      std::shared_ptr<Flight> flight;
      Outcome outcome{};
      ~Publish() {
        {
          std::lock_guard<std::mutex> done(flight->mu);
          flight->outcome = outcome;
          flight->done = true;
        }
        flight->done_cv.notify_all();
        std::lock_guard<std::mutex> latest(self.mu_);
        if (self.latest_ == flight) self.latest_.reset();
      }
    } publish{*this, flight};
    publish.outcome = read();
    return publish.outcome;
  }

 private:
  struct Flight {
    FileVersion version;
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mu; outcome is set once done
    Outcome outcome{};
  };

  std::mutex mu_;
  std::shared_ptr<Flight> latest_;  // guarded by mu_; the read under way, if any
};

}  // namespace collector
