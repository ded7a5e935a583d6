/*
 * Builds the check subcommand, which takes exactly one backup type, filesystem or mysql. It runs
 * offsitebackup::Check on that type with the configuration read from the default environment, and
 * an error from the check ends the process through Fatal.
 */
#include "cmd/check.h"

#include "offsitebackup/check.h"
#include "platform/base/log.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace cmd {

std::unique_ptr<platform::cli::Command> NewCheckCommand() {
  auto c = std::make_unique<platform::cli::Command>();
  c->Use = "check <type>";
  c->Short = "Check the status of offsite backups";
  c->Long = "Check the status of offsite backups. Valid types: filesystem, mysql";
  c->ValidArgs = {"filesystem", "mysql"};
  // Both rules must pass: exactly one argument, and that argument listed in ValidArgs.
  c->Args = platform::cli::MatchAll({platform::cli::ExactArgs(1), platform::cli::OnlyValidArgs()});
  c->Run = RunCheck;
  return c;
}

void RunCheck(platform::cli::Command&, const std::vector<std::string>& args) {
  quarl::Config config = quarl::NewConfig(platform::env::DefaultEnv());
  // args.at(0) always exists here because the Args rule rejected any other count.
  if (auto s = offsitebackup::Check(args.at(0), config, platform::env::DefaultEnv()); !s) {
    platform::log::Fatal("Error " + s.error().message());
  }
}

}  // namespace cmd
