// Command lines of any content (arguments separated by NUL bytes) for a command tree shaped
// like backup_auditor's: help, completion, unknown commands and argument errors.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/commands.h"

namespace cli = platform::cli;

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
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) args.clear();
  auto root = std::make_unique<cli::Command>();
  root->Use = "qv-backup-auditor";
  root->Short = "Checks the offsite backups";
  auto check = std::make_unique<cli::Command>();
  check->Use = "check [filesystem|mysql]";
  check->Short = "Check a backup type";
  check->ValidArgs = {"filesystem", "mysql"};
  check->Args = cli::MatchAll({cli::ExactArgs(1), cli::OnlyValidArgs()});
  check->Run = [](cli::Command&, const std::vector<std::string>&) {};
  root->AddCommand(std::move(check));
  Quiet quiet;
  (void)root->Execute(args, "backup_auditor");
  return 0;
}
