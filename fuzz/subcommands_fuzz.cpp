// Command lines of any content (arguments separated by NUL bytes) for a command tree shaped
// like backup_auditor's: help, completion, unknown commands and argument errors. The check
// command runs only for "check filesystem" or "check mysql", and always for those two words. A
// second command, show, has flags of its own: a value that --home takes is one of the words.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/commands.h"
#include "quiet.h"

namespace cli = platform::cli;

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
  int runs = 0;
  std::vector<std::string> run_args;
  check->Run = [&](cli::Command&, const std::vector<std::string>& a) {
    ++runs;
    run_args = a;
  };
  root->AddCommand(std::move(check));
  auto show = std::make_unique<cli::Command>();
  show->Use = "show";
  show->Args = cli::ExactArgs(0);
  std::optional<std::string> home;
  bool strict = false;
  show->StringFlag("home", "DIR", "the home", &home);
  show->BoolFlag("strict", "be strict", &strict);
  show->Run = [](cli::Command&, const std::vector<std::string>&) {};
  root->AddCommand(std::move(show));
  Quiet quiet;
  (void)root->Execute(args, "backup_auditor");
  if (runs > 1) std::abort();
  if (runs == 1) {
    if (run_args != std::vector<std::string>{"filesystem"} &&
        run_args != std::vector<std::string>{"mysql"}) {
      std::abort();
    }
    if (std::find(args.begin(), args.end(), "check") == args.end() ||
        std::find(args.begin(), args.end(), run_args[0]) == args.end()) {
      std::abort();
    }
  }
  if (runs == 0 && args.size() == 2 && args[0] == "check" &&
      (args[1] == "filesystem" || args[1] == "mysql")) {
    std::abort();
  }
  if (home) {
    bool given = false;
    for (size_t i = 0; i < args.size(); ++i) {
      given = given || args[i] == "--home=" + *home ||
              (args[i] == "--home" && i + 1 < args.size() && args[i + 1] == *home);
    }
    if (!given) std::abort();
  }
  return 0;
}
