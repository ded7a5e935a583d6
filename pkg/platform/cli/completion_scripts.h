// The shell completion scripts the "completion" command writes, for bash, zsh, fish and
// PowerShell. Each script registers the program's names and answers a completion by calling
// the program back through its hidden "__complete" commands.
#pragma once

#include <string>

namespace platform::cli {

class Command;

// `program` is the name the script registers (beside `root.Name()`) and calls back;
// `descriptions` asks for the candidates' descriptions where the shell shows them.
std::string BashCompletion(const Command& root, const std::string& program, bool descriptions);
std::string ZshCompletion(const Command& root, const std::string& program, bool descriptions);
std::string FishCompletion(const Command& root, const std::string& program, bool descriptions);
std::string PowerShellCompletion(const Command& root, const std::string& program,
                                 bool descriptions);

}  // namespace platform::cli
