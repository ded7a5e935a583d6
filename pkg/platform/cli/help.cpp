// Help and usage texts of a command, and the built-in "help [command]" command.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/cli/commands.h"
#include "platform/cli/internal/commands_internal.h"

namespace platform::cli {

// Builds the one-line synopsis: a root command shows its Use as is, a child gets its parent's
// CommandPath() and a space in front, and " [flags]" always ends it.
std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? Use : parent_->CommandPath() + " " + Use;
  return line + " [flags]";
}

// Lists every flag as one aligned line: the built-in help flag, then the extra flag if one is set,
// then each entry of flags_. The lines are sorted by flag name, and each usage text starts three
// spaces past the widest left column. For example, if the widest left part is 19 characters, the
// 12-character "  -h, --help" gets 19 - 12 + 3 = 10 spaces before its text. Each line ends in
// "\n".
std::string Command::flagUsages() const {
  struct Line {
    std::string left, usage;
  };
  struct Named {
    std::string name;
    Line line;
  };
  std::vector<Named> named{{"help", {"  -h, --help", "help for " + Name()}}};
  if (!extraFlag_.empty())
    named.push_back({extraFlag_, {"      --" + extraFlag_, extraFlagUsage_}});
  for (const auto& f : flags_) {
    std::string left = "      --" + f.name;
    // Only a flag whose text pointer is set shows its value name after the flag.
    if (f.text != nullptr) left += " " + f.value_name;
    named.push_back({f.name, {left, f.usage}});
  }
  // By name, as the flags are listed elsewhere.
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.name < b.name; });
  // The lines are moved out only after sorting; named is not read again.
  std::vector<Line> lines;
  lines.reserve(named.size());
  for (auto& n : named) lines.push_back(std::move(n.line));
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) {
    // The subtraction cannot go below zero, because width is the maximum of the very sizes it is
    // compared with.
    out += l.left + std::string(width - l.left.size() + 3, ' ') + l.usage + "\n";
  }
  return out;
}

// Lays out "Usage:", then "Available Commands:" and the closing hint only when some child is
// available, and always a "Flags:" block.
std::string Command::UsageString() const {
  std::string out = "Usage:";
  // Only available children count. A help child alone therefore brings no command list.
  bool has_subcommands = std::any_of(commands_.begin(), commands_.end(),
                                     [](const auto& c) { return c->isAvailable(); });
  // A command without Run gets no usage line of its own, only the "[command]" one.
  if (Run) out += "\n  " + UseLine();
  if (has_subcommands) out += "\n  " + CommandPath() + " [command]";
  if (has_subcommands) {
    size_t width = 0;
    for (const auto& c : commands_) {
      // The help child is measured and listed even when it is not available, but only inside a
      // list that exists because of other children.
      if (c->isAvailable() || c->Name() == "help") width = std::max(width, c->Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const auto& c : commands_) {
      if (!c->isAvailable() && c->Name() != "help") continue;
      // Names are padded to the widest listed name plus two spaces before the short text.
      out += "\n  " + c->Name() + std::string(width - c->Name().size() + 2, ' ') + c->Short;
    }
  }
  std::string flags = flagUsages();
  // Drops the trailing newline of the last flag line. The text is never empty, since the help flag
  // line is always present.
  flags.pop_back();
  out += "\n\nFlags:\n" + flags;
  if (has_subcommands) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  return out + "\n";
}

// Prefers Long over Short and trims it. An empty text leaves only the usage, with no blank line in
// front.
std::string Command::HelpString() const {
  std::string text(TrimSpaceAscii(Long.empty() ? Short : Long));
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageString();
}

// Sets only the texts of the command and hands it to the root.
void internal::CommandsInternal::addHelpCommand(Command& root) {
  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = "Help shows the help of any command of the program.";
  root.AddCommand(std::move(help));
}

// Walks from the root one word at a time, each word naming a child of the previous match. An empty
// topic prints the root's help.
Status internal::CommandsInternal::showHelpTopic(Command& help,
                                                 const std::vector<std::string>& topic) {
  Command* target = help.root();
  for (const auto& word : topic) {
    Command* child = target->findChild(word);
    if (child == nullptr) {
      std::string message = fmt::format("unknown help topic {}", Quote(word));
      WriteStderr("Error: " + message + "\n");
      // The usage printed is the root's, whatever level the unknown word was at.
      WriteStderr(help.root()->UsageString() + "\n");
      return Fail(message);
    }
    target = child;
  }
  WriteStdout(target->HelpString());
  return {};
}

}  // namespace platform::cli
