// The parser walks the arguments down the command tree by the first non-flag words that
// name subcommands, then parses the flags of the command it reached (every flag is boolean,
// so no flag takes the next word as its value), then either shows help, validates the
// positional arguments and runs the command, or reports the first fault. Completion requests
// arrive as the hidden commands "__complete" and "__completeNoDesc": the words typed so far,
// the last one being the word under the cursor; the answer is one candidate per line
// ("word" or "word<TAB>description") and a last line ":N" holding the directive bits below.
#include "platform/cli/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace platform::cli {
namespace {

// Directive bits of a completion answer.
constexpr int kDirectiveNoFileComp = 4;  // the shell should not fall back to file names

constexpr const char* kCompleteCmd = "__complete";
constexpr const char* kCompleteNoDescCmd = "__completeNoDesc";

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

size_t levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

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

// A name usable in a shell function name.
std::string identifier(const std::string& name) {
  std::string out;
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// The text in single quotes for POSIX shells and fish.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

std::string powershellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The names a script registers: the root command's and, when different, the invoked name.
std::vector<std::string> registeredNames(const Command& root, const std::string& program) {
  std::vector<std::string> names{root.Name()};
  std::string base =
      program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  if (!base.empty() && base != root.Name()) names.push_back(base);
  return names;
}

}  // namespace

// Access to Command's private parts for the built-in commands.
struct CommandsInternal {
  static void setExtraFlag(Command& c, std::string name, std::string usage) {
    c.extraFlag_ = std::move(name);
    c.extraFlagUsage_ = std::move(usage);
  }
  static bool extraValue(const Command& c) { return c.extraValue_; }
  static void complete(Command& root, const std::vector<std::string>& args, bool descriptions);
};

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return commands_.back().get();
}

std::string Command::Name() const {
  auto words = splitWords(Use);
  return words.empty() ? std::string() : words[0];
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? Use : parent_->CommandPath() + " " + Use;
  return line + " [flags]";
}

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

std::string Command::flagUsages() const {
  struct Line {
    std::string left, usage;
  };
  std::vector<Line> lines{{"  -h, --help", "help for " + Name()}};
  if (!extraFlag_.empty()) lines.push_back({"      --" + extraFlag_, extraFlagUsage_});
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) {
    out += l.left + std::string(width - l.left.size() + 3, ' ') + l.usage + "\n";
  }
  return out;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  bool has_subcommands = std::any_of(commands_.begin(), commands_.end(),
                                     [](const auto& c) { return c->isAvailable(); });
  if (Run) out += "\n  " + UseLine();
  if (has_subcommands) out += "\n  " + CommandPath() + " [command]";
  if (has_subcommands) {
    size_t width = 0;
    for (const auto& c : commands_) {
      if (c->isAvailable() || c->Name() == "help") width = std::max(width, c->Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const auto& c : commands_) {
      if (!c->isAvailable() && c->Name() != "help") continue;
      out += "\n  " + c->Name() + std::string(width - c->Name().size() + 2, ' ') + c->Short;
    }
  }
  std::string flags = flagUsages();
  flags.pop_back();
  out += "\n\nFlags:\n" + flags;
  if (has_subcommands) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  std::string text(TrimSpaceAscii(Long.empty() ? Short : Long));
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageString();
}

std::vector<std::string> Command::suggestionsFor(const std::string& typed) const {
  std::vector<std::string> out;
  std::string lower = lowerAscii(typed);
  for (const auto& c : commands_) {
    if (!c->isAvailable()) continue;
    std::string name = lowerAscii(c->Name());
    bool close = levenshtein(lower, name) <= 2;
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

ArgsValidator MatchAll(std::vector<ArgsValidator> validators) {
  return [validators = std::move(validators)](const Command& cmd,
                                              const std::vector<std::string>& args) -> Status {
    for (const auto& v : validators) {
      if (auto s = v(cmd, args); !s) return s;
    }
    return {};
  };
}

void Command::addDefaultCommands(const std::string& program) {
  if (findChild("completion") == nullptr) {
    auto completion = std::make_unique<Command>();
    completion->Use = "completion";
    completion->Short = "Write a shell completion script for bash, zsh, fish or powershell";
    completion->Long =
        "Write a shell completion script to standard output. Load it in the shell's start-up\n"
        "files, for example: " +
        Name() + " completion bash > /etc/bash_completion.d/" + Name() + "";
    Command* group = AddCommand(std::move(completion));
    struct Shell {
      const char* name;
      std::string (*script)(const Command&, const std::string&, bool);
    } shells[] = {{"bash", BashCompletion},
                  {"zsh", ZshCompletion},
                  {"fish", FishCompletion},
                  {"powershell", PowerShellCompletion}};
    for (const auto& shell : shells) {
      auto cmd = std::make_unique<Command>();
      cmd->Use = shell.name;
      cmd->Short = fmt::format("Write the completion script for {}", shell.name);
      cmd->Args = ExactArgs(0);
      CommandsInternal::setExtraFlag(*cmd, "no-descriptions", "leave out the descriptions");
      auto script = shell.script;
      cmd->Run = [script, program](Command& self, const std::vector<std::string>&) {
        WriteStdout(script(*self.root(), program, !CommandsInternal::extraValue(self)));
      };
      group->AddCommand(std::move(cmd));
    }
  }
  if (findChild("help") == nullptr) {
    auto help = std::make_unique<Command>();
    help->Use = "help [command]";
    help->Short = "Help about any command";
    help->Long = "Help shows the help of any command of the program.";
    AddCommand(std::move(help));
  }
  for (const char* name : {kCompleteCmd, kCompleteNoDescCmd}) {
    if (findChild(name) != nullptr) continue;
    auto cmd = std::make_unique<Command>();
    cmd->Use = name;
    cmd->Hidden = true;
    bool descriptions = std::string_view(name) == kCompleteCmd;
    cmd->Run = [descriptions](Command& self, const std::vector<std::string>& args) {
      CommandsInternal::complete(*self.root(), args, descriptions);
    };
    AddCommand(std::move(cmd));
  }
}

Status Command::Execute(std::span<const std::string> argv, const std::string& program) {
  addDefaultCommands(program);
  std::vector<std::string> args(argv.begin(), argv.end());

  // The hidden completion commands take every later word as it is, flags included.
  if (!args.empty() && (args[0] == kCompleteCmd || args[0] == kCompleteNoDescCmd)) {
    Command* c = findChild(args[0]);
    c->Run(*c, std::vector<std::string>(args.begin() + 1, args.end()));
    return {};
  }

  // Walk down the tree by the leading non-flag words.
  Command* cmd = this;
  for (;;) {
    auto it = std::find_if(args.begin(), args.end(), [](const std::string& a) {
      return a == "--" || !a.starts_with("-") || a == "-";
    });
    if (it == args.end() || *it == "--") break;
    if (cmd->commands_.empty()) break;
    Command* child = cmd->findChild(*it);
    if (child == nullptr || child->Hidden) {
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
    args.erase(it);
    cmd = child;
  }

  // Flags of the command reached; the rest are its positional arguments.
  bool help = false;
  cmd->extraValue_ = false;
  std::vector<std::string> positional;
  auto flagError = [&](const std::string& message) -> Status {
    WriteStderr("Error: " + message + "\n");
    WriteStderr(cmd->UsageString() + "\n");
    return Fail(message);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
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
      } else if (!cmd->extraFlag_.empty() && name == cmd->extraFlag_) {
        target = &cmd->extraValue_;
        label = "--" + name;
      } else {
        return flagError("unknown flag: --" + name);
      }
      bool v = true;
      if (has_value && !parseBool(value, v)) {
        return flagError(fmt::format("invalid argument {} for {} flag: not a boolean", Quote(value),
                                     Quote(label)));
      }
      *target = v;
      continue;
    }
    // One or more shorthand letters: only -h exists.
    for (size_t j = 1; j < a.size(); ++j) {
      if (a[j] != 'h') {
        return flagError(fmt::format("unknown shorthand flag: '{}' in {}", a[j], a));
      }
      help = true;
    }
  }

  if (help) {
    WriteStdout(cmd->HelpString());
    return {};
  }
  if (cmd->Name() == "help" && cmd->parent_ != nullptr) {
    Command* target = cmd->root();
    for (const auto& word : positional) {
      Command* child = target->findChild(word);
      if (child == nullptr) {
        std::string message = fmt::format("unknown help topic {}", Quote(word));
        WriteStderr("Error: " + message + "\n");
        WriteStderr(cmd->root()->UsageString() + "\n");
        return Fail(message);
      }
      target = child;
    }
    WriteStdout(target->HelpString());
    return {};
  }
  if (!cmd->Run) {
    WriteStdout(cmd->HelpString());
    return {};
  }
  if (cmd->Args) {
    if (auto s = cmd->Args(*cmd, positional); !s) return flagError(s.error().message());
  }
  cmd->Run(*cmd, positional);
  return {};
}

void CommandsInternal::complete(Command& root, const std::vector<std::string>& args,
                                bool descriptions) {
  std::vector<std::string> words(args.begin(), args.end());
  std::string current;
  if (!words.empty()) {
    current = words.back();
    words.pop_back();
  }
  Command* cmd = &root;
  std::vector<std::string> positional;
  bool after_dash = false;
  for (const auto& w : words) {
    if (!after_dash && w == "--") {
      after_dash = true;
      continue;
    }
    if (!after_dash && w.starts_with("-") && w != "-") continue;
    Command* child = positional.empty() ? cmd->findChild(w) : nullptr;
    if (child != nullptr && !child->Hidden) {
      cmd = child;
    } else {
      positional.push_back(w);
    }
  }

  struct Candidate {
    std::string word, description;
  };
  std::vector<Candidate> candidates;
  int directive = kDirectiveNoFileComp;
  auto offer = [&](const std::string& word, const std::string& description) {
    if (word.starts_with(current)) candidates.push_back({word, description});
  };
  if (!after_dash && current.starts_with("-")) {
    offer("--help", "help for " + cmd->Name());
    offer("-h", "help for " + cmd->Name());
    if (!cmd->extraFlag_.empty()) offer("--" + cmd->extraFlag_, cmd->extraFlagUsage_);
  } else if (cmd->Name() == "help" && cmd->parent_ != nullptr) {
    Command* target = &root;
    for (const auto& p : positional) target = target ? target->findChild(p) : nullptr;
    if (target != nullptr) {
      for (const auto& c : target->commands_) {
        if (c->isAvailable()) offer(c->Name(), c->Short);
      }
    }
  } else if (!cmd->commands_.empty() && positional.empty()) {
    for (const auto& c : cmd->commands_) {
      if (c->isAvailable() || (c->Name() == "help" && !c->Hidden)) offer(c->Name(), c->Short);
    }
  } else if (!cmd->ValidArgs.empty()) {
    for (const auto& v : cmd->ValidArgs) {
      std::vector<std::string> with = positional;
      with.push_back(v);
      if (!cmd->Args || cmd->Args(*cmd, with)) offer(v, "");
    }
  } else if (cmd->commands_.empty() && cmd->Run && cmd->Args &&
             !cmd->Args(*cmd, std::vector<std::string>(positional.size() + 1, ""))) {
    // No further argument is accepted.
  } else if (cmd->commands_.empty()) {
    directive = 0;
  }

  std::string out;
  for (const auto& c : candidates) {
    out += c.word;
    if (descriptions && !c.description.empty()) out += "\t" + c.description;
    out += "\n";
  }
  out += fmt::format(":{}\n", directive);
  WriteStdout(out);
}

std::string BashCompletion(const Command& root, const std::string& program, bool) {
  std::string fn = "_" + identifier(root.Name()) + "_complete";
  std::string out = fmt::format(R"SH(# bash completion for {0}
# Load with: source <({0} completion bash)
{1}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local -a request=("${{COMP_WORDS[@]:1:COMP_CWORD-1}}")
    local out
    out=$("${{COMP_WORDS[0]}}" __completeNoDesc "${{request[@]}}" "$cur" 2>/dev/null) || return 0
    local -a lines
    mapfile -t lines <<< "$out"
    local last="${{lines[${{#lines[@]}}-1]}}"
    local directive=0
    [[ $last == :* ]] && directive="${{last#:}}" && unset 'lines[${{#lines[@]}}-1]'
    COMPREPLY=()
    local line
    for line in "${{lines[@]}}"; do
        [[ -n $line ]] && COMPREPLY+=("$line")
    done
    if (( ${{#COMPREPLY[@]}} == 0 && (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
    return 0
}}
)SH",
                                root.Name(), fn);
  for (const auto& name : registeredNames(root, program)) {
    out += fmt::format("complete -F {} {}\n", fn, shellQuote(name));
  }
  return out;
}

std::string ZshCompletion(const Command& root, const std::string& program, bool descriptions) {
  std::string fn = "_" + identifier(root.Name());
  std::string names;
  for (const auto& name : registeredNames(root, program)) names += " " + shellQuote(name);
  return fmt::format(R"SH(#compdef{2}
# zsh completion for {0}
# Load with: source <({0} completion zsh), or put it as {1} in a folder of $fpath
{1}() {{
    local out line name desc directive
    local -a lines candidates
    out=$("${{words[1]}}" {3} "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null) || return 1
    lines=("${{(@f)out}}")
    directive=0
    if [[ ${{lines[-1]}} == :* ]]; then
        directive=${{lines[-1]#:}}
        lines=("${{(@)lines[1,-2]}}")
    fi
    for line in "${{lines[@]}}"; do
        [[ -z $line ]] && continue
        name=${{line%%$'\t'*}}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${{line#*$'\t'}}
        name=${{name//:/\\:}}
        if [[ -n $desc ]]; then candidates+=("$name:$desc"); else candidates+=("$name"); fi
    done
    if (( ${{#candidates}} )); then
        _describe 'values' candidates
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}
if [[ $funcstack[1] == {1} ]]; then
    {1} "$@"
else
    compdef {1}{2}
fi
)SH",
                     root.Name(), fn, names, descriptions ? kCompleteCmd : kCompleteNoDescCmd);
}

std::string FishCompletion(const Command& root, const std::string& program, bool descriptions) {
  std::string fn = "__" + identifier(root.Name()) + "_complete";
  std::string out = fmt::format(R"SH(# fish completion for {0}
# Load with: {0} completion fish | source
function {1}
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] {2} $tokens[2..-1] $current 2>/dev/null)
    or return
    set -l directive 0
    if string match -q -- ':*' $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (count $out) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
        return
    end
    printf '%s\n' $out
end
)SH",
                                root.Name(), fn, descriptions ? kCompleteCmd : kCompleteNoDescCmd);
  for (const auto& name : registeredNames(root, program)) {
    out += fmt::format("complete -c {} -f -a '({})'\n", shellQuote(name), fn);
  }
  return out;
}

std::string PowerShellCompletion(const Command& root, const std::string& program,
                                 bool descriptions) {
  std::string names;
  for (const auto& name : registeredNames(root, program)) {
    if (!names.empty()) names += ", ";
    names += powershellQuote(name);
  }
  return fmt::format(R"SH(# PowerShell completion for {0}
# Load with: {0} completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName @({1}) -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | ForEach-Object {{ $_.ToString() }})
    $program = $elements[0]
    $request = @($elements | Select-Object -Skip 1)
    if ($wordToComplete -ne '' -and $request.Count -gt 0) {{
        $request = @($request | Select-Object -SkipLast 1)
    }}
    $out = @(& $program {2} @request $wordToComplete 2>$null)
    if ($out.Count -eq 0) {{ return }}
    $directive = 0
    if ($out[-1] -like ':*') {{
        $directive = [int]$out[-1].Substring(1)
        $out = @($out | Select-Object -SkipLast 1)
    }}
    foreach ($line in $out) {{
        $parts = $line -split "`t", 2
        $tip = if ($parts.Count -gt 1 -and $parts[1]) {{ $parts[1] }} else {{ $parts[0] }}
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $tip)
    }}
}}
)SH",
                     root.Name(), names, descriptions ? kCompleteCmd : kCompleteNoDescCmd);
}

}  // namespace platform::cli
