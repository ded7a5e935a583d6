// The challenge collector's pass: read what the log gained since the last pass, turn it into
// per-IP deltas, add the deltas earlier passes failed to deliver, store the state, then send.
#pragma once

#include <string_view>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/sql/sqlite.h"
#include "quarl/config.h"
#include "snagwell/event.h"

namespace snagwell::internal {
struct LogRead;
}  // namespace snagwell::internal

namespace snagwell {

class Collector {
 public:
  // `env`, `db` and `cfg` must outlive the collector; the caller owns them. The pass takes
  // its clock from env.Now(), sends through env.HttpDo and logs through env.Log.
  Collector(platform::env::Env& env, platform::sql::DB& db, const quarl::SnagwellConfig& cfg);

  // One pass. No error also when the log is absent (logged, nothing stored or sent), in
  // dry-run mode (logged, nothing stored or sent) and when there is nothing to send. The
  // state is stored before any delivery, so undelivered deltas wait in it for the next pass.
  platform::Status Run(std::string_view host, bool dry_run);

 private:
  // The complete new lines of the log since the stored position (see internal::readLog).
  platform::Result<internal::LogRead> readNewEvents(const State& state) const;

  platform::env::Env& env_;
  platform::sql::DB& db_;
  const quarl::SnagwellConfig& cfg_;
};

Collector NewCollector(platform::env::Env& env, platform::sql::DB& db,
                       const quarl::SnagwellConfig& cfg);

}  // namespace snagwell
