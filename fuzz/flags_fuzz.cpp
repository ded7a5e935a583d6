// Command lines of any content (arguments separated by NUL bytes) for the dry-run flag.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/flags.h"

namespace {

// Silences the parser's usage and error texts for one call, keeping libFuzzer's own reports
// (written outside the call) on standard error.
class Quiet {
 public:
  Quiet() {
    null_ = open("/dev/null", O_WRONLY);
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(null_, STDOUT_FILENO);
    dup2(null_, STDERR_FILENO);
  }
  ~Quiet() {
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    close(null_);
  }

 private:
  int null_, saved_out_, saved_err_;
};

}  // namespace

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
