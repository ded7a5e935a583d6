// The parser walks the arguments down the command tree by the first non-flag words that
// name subcommands, then parses the flags of the command it reached (a text flag declared by
// that command may take the next word as its value), then either shows help, validates the
// positional arguments and runs the command, or reports the first fault. The hidden
// completion commands (completion.cpp) take the words after them as they are.
#include "platform/cli/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/cli/internal/commands_internal.h"

namespace platform::cli {
namespace {

// Splits on runs of blanks and tabs only, and never yields empty words: "  run  ARGS" gives
// {"run", "ARGS"}.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance kept in two rolling rows, prev for row i-1 and cur for row i. For example,
// "stauts" against "status" needs two substitutions, giving 2.
size_t levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap, prev holds the row just filled, which is why the result is read from prev.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Accepts only the listed spellings. Anything else, such as "yes", returns false and leaves out
// unchanged.
bool parseBool(const std::string& text, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace

void internal::CommandsInternal::setExtraFlag(Command& c, std::string name, std::string usage) {
  c.extraFlag_ = std::move(name);
  c.extraFlagUsage_ = std::move(usage);
}

// Sets the back link that CommandPath and root follow, before ownership moves into commands_.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return commands_.back().get();
}

void Command::BoolFlag(std::string name, std::string usage, bool* target) {
  flags_.push_back({std::move(name), "", std::move(usage), target, nullptr});
}

void Command::StringFlag(std::string name, std::string value_name, std::string usage,
                         std::optional<std::string>* target) {
  flags_.push_back({std::move(name), std::move(value_name), std::move(usage), nullptr, target});
}

const Command::flag* Command::findFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Command::Name() const {
  auto words = splitWords(Use);
  return words.empty() ? std::string() : words[0];
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  // For example, a root "app" with child "db" and grandchild "ls" gives "app db ls".
  return parent_->CommandPath() + " " + Name();
}

// A command counts for suggestions only when it is not hidden, is not a nested help command, and
// either runs or has an available descendant. A group whose children are all hidden is therefore
// left out.
bool Command::isAvailable() const {
  if (Hidden) return false;
  if (parent_ != nullptr && Name() == "help") return false;
  if (Run) return true;
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const auto& c) { return c->isAvailable(); });
}

Command* Command::findChild(const std::string& name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

Command* Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

// Compares lowercased names. A name within two edits of the typed word, or starting with it, is
// offered: "STAT" finds "status" by prefix, and "stauts" finds it by distance.
std::vector<std::string> Command::suggestionsFor(const std::string& typed) const {
  std::vector<std::string> out;
  std::string lower = lowerAscii(typed);
  for (const auto& c : commands_) {
    if (!c->isAvailable()) continue;
    std::string name = lowerAscii(c->Name());
    bool close = levenshtein(lower, name) <= 2;
    // Without the empty check, an empty word would match every name as a prefix.
    bool prefix = !lower.empty() && name.starts_with(lower);
    if (close || prefix) out.push_back(c->Name());
  }
  return out;
}

ArgsValidator ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n) {
      return Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsValidator OnlyValidArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    for (const auto& a : args) {
      if (std::find(cmd.ValidArgs.begin(), cmd.ValidArgs.end(), a) == cmd.ValidArgs.end()) {
        return Fail(
            fmt::format("invalid argument {} for {}{}", Quote(a), Quote(cmd.CommandPath()), ""));
      }
    }
    return {};
  };
}

// The closure owns the moved validators; an empty list accepts any arguments.
ArgsValidator MatchAll(std::vector<ArgsValidator> validators) {
  return [validators = std::move(validators)](const Command& cmd,
                                              const std::vector<std::string>& args) -> Status {
    for (const auto& v : validators) {
      if (auto s = v(cmd, args); !s) return s;
    }
    return {};
  };
}

// Each default is added only when no child of that name exists yet, so a command the program
// already attached under that name is kept.
void Command::addDefaultCommands(const std::string& program) {
  if (findChild("completion") == nullptr)
    internal::CommandsInternal::addCompletionCommand(*this, program);
  if (findChild("help") == nullptr) internal::CommandsInternal::addHelpCommand(*this);
  for (const char* name : {internal::kCompleteCmd, internal::kCompleteNoDescCmd}) {
    if (findChild(name) == nullptr) internal::CommandsInternal::addCompleteCommand(*this, name);
  }
}

// Each round looks for the first word that is not a flag (a lone "-" counts as a word). Flags
// before it stay in args for parseFlags. Reaching "--", the end of args, or a command without
// subcommands stops the walk.
Result<Command*> Command::findCommand(std::vector<std::string>& args) {
  Command* cmd = this;
  for (;;) {
    auto it = std::find_if(args.begin(), args.end(), [](const std::string& a) {
      return a == "--" || !a.starts_with("-") || a == "-";
    });
    if (it == args.end() || *it == "--") break;
    if (cmd->commands_.empty()) break;
    Command* child = cmd->findChild(*it);
    // A hidden child cannot be reached by name here; the hidden completion commands are dispatched
    // in Execute instead.
    if (child == nullptr || child->Hidden) {
      // A runnable command keeps an unknown word as a positional argument instead of failing.
      if (cmd->Run) break;
      std::string suggestions;
      auto similar = cmd->suggestionsFor(*it);
      if (!similar.empty()) {
        suggestions = "\n\nDid you mean this?\n";
        for (const auto& s : similar) suggestions += "\t" + s + "\n";
      }
      std::string message = fmt::format("unknown command {} for {}{}", Quote(*it),
                                        Quote(cmd->CommandPath()), suggestions);
      WriteStderr("Error: " + message + "\n");
      WriteStderr(fmt::format("Run '{} --help' for usage.\n", cmd->CommandPath()));
      return Fail(message);
    }
    // Only the matched word is removed, so flags written before a subcommand name are parsed by
    // the command finally reached.
    args.erase(it);
    cmd = child;
  }
  return cmd;
}

std::unexpected<Error> Command::usageError(const std::string& message) const {
  WriteStderr("Error: " + message + "\n");
  WriteStderr(UsageString() + "\n");
  return Fail(message);
}

Result<std::vector<std::string>> Command::parseFlags(const std::vector<std::string>& args,
                                                     bool& help) {
  help = false;
  // Both outputs are reset on every parse, so values from an earlier Execute do not carry over.
  extraValue_ = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" is positional, even words that start with '-'.
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!a.starts_with("-") || a == "-") {
      positional.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2), value;
      bool has_value = false;
      // Splits at the first '=', so "--out=a=b" names "out" with the value "a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
      bool* target = nullptr;
      std::string label;
      if (name == "help") {
        target = &help;
        label = "-h, --help";
      } else if (!extraFlag_.empty() && name == extraFlag_) {
        target = &extraValue_;
        label = "--" + name;
      } else if (const flag* f = findFlag(name); f != nullptr && f->text != nullptr) {
        if (!has_value) {
          // A text flag without '=' takes the next word whatever it is, even one starting with
          // '-', and the index skips past it.
          if (i + 1 >= args.size()) return usageError("flag needs an argument: --" + name);
          value = args[++i];
        }
        *f->text = value;
        continue;
      } else if (f != nullptr) {
        target = f->boolean;
        label = "--" + name;
      } else {
        return usageError("unknown flag: --" + name);
      }
      // A boolean flag without '=' means true. With '=', its value must pass parseBool:
      // "--verbose=false" sets false, while "--verbose=no" fails.
      bool v = true;
      if (has_value && !parseBool(value, v)) {
        return usageError(fmt::format("invalid argument {} for {} flag: not a boolean",
                                      Quote(value), Quote(label)));
      }
      *target = v;
      continue;
    }
    // One or more shorthand letters: only -h exists.
    for (size_t j = 1; j < a.size(); ++j) {
      // Every letter after '-' must be 'h', so "-hh" sets help and "-hx" fails at 'x'.
      if (a[j] != 'h') {
        return usageError(fmt::format("unknown shorthand flag: '{}' in {}", a[j], a));
      }
      help = true;
    }
  }
  return positional;
}

// Defaults are added first so help and completion can be found. Then the command is located and
// its flags parsed, and only after that do help, group display, validation and Run follow.
Status Command::Execute(std::span<const std::string> argv, const std::string& program) {
  addDefaultCommands(program);
  std::vector<std::string> args(argv.begin(), argv.end());

  // The hidden completion commands take every later word as it is, flags included.
  if (!args.empty() &&
      (args[0] == internal::kCompleteCmd || args[0] == internal::kCompleteNoDescCmd)) {
    Command* c = findChild(args[0]);
    // Completion requests skip findCommand and parseFlags, so their flag-like words reach Run
    // untouched.
    c->Run(*c, std::vector<std::string>(args.begin() + 1, args.end()));
    return {};
  }

  auto found = findCommand(args);
  if (!found) return std::unexpected(found.error());
  Command* cmd = *found;
  bool help = false;
  auto positional = cmd->parseFlags(args, help);
  if (!positional) return std::unexpected(positional.error());

  if (help) {
    WriteStdout(cmd->HelpString());
    return {};
  }
  // A nested command named help is sent to showHelpTopic with its positional words and never
  // reaches Args or Run.
  if (cmd->Name() == "help" && cmd->parent_ != nullptr) {
    return internal::CommandsInternal::showHelpTopic(*cmd, *positional);
  }
  // A command without Run only prints its help, even when given positional arguments.
  if (!cmd->Run) {
    WriteStdout(cmd->HelpString());
    return {};
  }
  if (cmd->Args) {
    // The validator's message is passed to usageError, which prints it with this command's usage.
    if (auto s = cmd->Args(*cmd, *positional); !s) return cmd->usageError(s.error().message());
  }
  cmd->Run(*cmd, *positional);
  return {};
}

}  // namespace platform::cli
