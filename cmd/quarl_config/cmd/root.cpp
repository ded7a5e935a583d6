/*
 * Builds the quarl_config command tree. show and check each own a sourceFlags object: their flag
 * declarations write into it and their run lambdas read from it. Both runs build the configuration
 * from the node's default sources, with --config-dir and --home replacing the system file path and
 * the home directory, and record each value's origin in a trace. show prints the configuration
 * with its origins; check prints a report and exits with its status. A parser error ends the
 * process with kUsageError.
 */
#include "cmd/root.h"

#include <memory>
#include <optional>

#include "platform/base/file.h"
#include "platform/base/log.h"
#include "platform/env/env.h"
#include "quarl/config.h"
#include "quarl/config_report.h"

namespace cmd {
namespace {

// The flags show and check share.
struct sourceFlags {
  std::optional<std::string> home;
  std::optional<std::string> config_dir;
  bool strict = false;  // check only

  // Declares only home and config-dir; check adds --strict itself, so show has no such flag.
  void Declare(platform::cli::Command& c) {
    c.StringFlag("home", "DIR", "read the user file under DIR instead of $HOME", &home);
    c.StringFlag("config-dir", "DIR", "read DIR/quarl.toml instead of /etc/quorvane/quarl.toml",
                 &config_dir);
  }

  // Starts from the node's sources and replaces only what a flag set. For example, --config-dir
  // /tmp/n gives SystemPath /tmp/n/quarl.toml, and the home directory stays unchanged.
  quarl::ConfigSources Sources() const {
    quarl::ConfigSources s = quarl::NodeConfigSources(platform::env::DefaultEnv());
    if (config_dir) s.SystemPath = platform::JoinPath(*config_dir, "quarl.toml");
    if (home) s.Home = *home;
    return s;
  }
};

// Falls back to "(unknown)" when the working directory cannot be read, so the reports always have
// text to print there.
std::string workingDirectory() {
  auto cwd = platform::WorkingDirectory();
  return cwd ? *cwd : std::string("(unknown)");
}

// Each command owns its flag values through its run function, which the command keeps.
std::unique_ptr<platform::cli::Command> newShowCommand() {
  // A shared pointer: the flag declarations receive addresses inside this object, and the lambda's
  // copy of the pointer keeps it alive as long as the command keeps its Run.
  auto flags = std::make_shared<sourceFlags>();
  auto c = std::make_unique<platform::cli::Command>();
  c->Use = "show";
  c->Short = "Print the configuration in force and where each value came from";
  c->Long =
      "Print the configuration that the programs build, key by key in TOML form, each value "
      "with its origin: the default, the system file or the user file. The API key is not "
      "shown, only whether it is set.";
  c->Args = platform::cli::ExactArgs(0);
  flags->Declare(*c);
  c->Run = [flags](platform::cli::Command&, const std::vector<std::string>&) {
    quarl::ConfigTrace trace;
    quarl::Config config =
        quarl::BuildConfig(flags->Sources(), &trace, platform::env::DefaultEnv());
    platform::WriteStdout(quarl::ShowConfig(config, trace, workingDirectory()));
  };
  return c;
}

std::unique_ptr<platform::cli::Command> newCheckCommand() {
  auto flags = std::make_shared<sourceFlags>();
  auto c = std::make_unique<platform::cli::Command>();
  c->Use = "check";
  c->Short = "Say for each configuration file whether it applies, and why not";
  c->Long =
      "Say for each configuration file whether it is applied, absent or ignored, and why it is "
      "ignored, then warn of the tables and keys that no program reads. Exit status 0 when "
      "every present file applies and no unknown key is there, 1 when a file is ignored (or, "
      "with --strict, when a key is unknown), 2 on an argument error.";
  c->Args = platform::cli::ExactArgs(0);
  flags->Declare(*c);
  c->BoolFlag("strict", "count tables and keys that no program reads as errors", &flags->strict);
  c->Run = [flags](platform::cli::Command&, const std::vector<std::string>&) {
    quarl::ConfigTrace trace;
    // The built configuration is discarded; only the trace feeds the report.
    quarl::BuildConfig(flags->Sources(), &trace, platform::env::DefaultEnv());
    quarl::CheckReport report = quarl::CheckConfig(trace, flags->strict, workingDirectory());
    platform::WriteStdout(report.Text);
    // Ends the process with the report's status, so control never returns to Execute after check.
    platform::Exit(report.Status);
  };
  return c;
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewRootCommand() {
  auto root = std::make_unique<platform::cli::Command>();
  root->Use = "quarl_config";
  root->Short = "Show the configuration in force and check the configuration files";
  root->AddCommand(newShowCommand());
  root->AddCommand(newCheckCommand());
  return root;
}

void Execute(std::span<const std::string> args, const std::string& program) {
  auto root = NewRootCommand();
  if (auto s = root->Execute(args, program); !s) platform::Exit(kUsageError);
}

}  // namespace cmd
