// The completion protocol. Completion requests arrive as the hidden commands "__complete"
// and "__completeNoDesc": the words typed so far, the last one being the word under the
// cursor; the answer is one candidate per line ("word" or "word<TAB>description") and a last
// line ":N" holding the directive bits below. The scripts of completion_scripts.cpp turn the
// answer into the shell's candidates.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"
#include "platform/cli/commands.h"
#include "platform/cli/internal/commands_internal.h"

namespace platform::cli {
namespace {

// Directive bits of a completion answer.
constexpr int kDirectiveNoFileComp = 4;  // the shell should not fall back to file names

}  // namespace

void internal::CommandsInternal::addCompleteCommand(Command& root, const char* name) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = name;
  cmd->Hidden = true;
  bool descriptions = std::string_view(name) == internal::kCompleteCmd;
  cmd->Run = [descriptions](Command& self, const std::vector<std::string>& args) {
    internal::CommandsInternal::complete(*self.root(), args, descriptions);
  };
  root.AddCommand(std::move(cmd));
}

void internal::CommandsInternal::complete(Command& root, const std::vector<std::string>& args,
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
  bool wants_value = false;  // the word under the cursor is the value of a text flag
  for (const auto& w : words) {
    if (wants_value) {
      wants_value = false;
      continue;
    }
    if (!after_dash && w == "--") {
      after_dash = true;
      continue;
    }
    if (!after_dash && w.starts_with("--") && w.find('=') == std::string::npos) {
      const Command::flag* f = cmd->findFlag(std::string_view(w).substr(2));
      wants_value = f != nullptr && f->text != nullptr;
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
  if (wants_value) {
    WriteStdout(":0\n");  // a flag's value: no candidates, the shell's own file names
    return;
  }
  if (!after_dash && current.starts_with("-")) {
    offer("--help", "help for " + cmd->Name());
    offer("-h", "help for " + cmd->Name());
    if (!cmd->extraFlag_.empty()) offer("--" + cmd->extraFlag_, cmd->extraFlagUsage_);
    for (const auto& f : cmd->flags_) offer("--" + f.name, f.usage);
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

}  // namespace platform::cli
