// Command lines of any content (arguments separated by NUL bytes) for the dry-run flag.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/flags.h"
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
  platform::FlagSet flags("prog");
  flags.Bool("dry-run", &dry_run, "usage");
  platform::FlagSet::Outcome outcome;
  {
    Quiet quiet;
    outcome = flags.Parse(args);
  }
  if (outcome == platform::FlagSet::Outcome::kOk && flags.Args().size() > args.size()) std::abort();
  return 0;
}
