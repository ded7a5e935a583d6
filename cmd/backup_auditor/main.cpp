// backup_auditor: checks that the node's offsite backups (files through duply, MySQL through
// the backup status file) are recent and records the outcome for metric_gate.
#include "cmd/root.h"
#include "platform/cli/flags.h"
#include "platform/sql/sqlite.h"

int main(int argc, char** argv) {
  platform::sql::UseSmallPageCaches();
  std::vector<std::string> args = platform::cli::Arguments(argc, argv);
  cmd::Execute(args, argc > 0 ? argv[0] : "");
  return 0;
}
