// Command lines of any content (arguments separated by NUL bytes) for the dry-run flag. The
// arguments left after the flags are the input's last arguments, unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cli/flags.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  bool dry_run = false;
  platform::cli::FlagSet flags("prog");
  flags.Bool("dry-run", &dry_run, "usage");
  platform::cli::FlagSet::Outcome outcome;
  {
    Quiet quiet;
    outcome = flags.Parse(args);
  }
  if (outcome != platform::cli::FlagSet::Outcome::kOk) return 0;
  const std::vector<std::string>& rest = flags.Args();
  if (rest.size() > args.size() ||
      !std::equal(rest.begin(), rest.end(), args.end() - rest.size())) {
    std::abort();
  }
  return 0;
}
