// quarl_config: shows the configuration that the suite's programs build, value by value with
// its origin, and checks each configuration file, saying why one is ignored.
#include "cmd/root.h"
#include "platform/cli/flags.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::cli::Arguments(argc, argv);
  cmd::Execute(args, argc > 0 ? argv[0] : "");
  return 0;
}
