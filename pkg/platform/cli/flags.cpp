/*
 * Implements FlagSet: Bool records flags in declaration order, and Parse walks the arguments from
 * the left, setting targets until the first argument that is not a flag. The arguments from there
 * on are stored as rest_. Errors go through fail, which prints the message and Usage to standard
 * error, while a help request prints only Usage. ParseOrExit turns the outcome into the process's
 * exit status.
 */
#include "platform/cli/flags.h"

#include <algorithm>

#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace platform::cli {
namespace {

// The boolean words accepted after "=".
bool parseBool(const std::string& value, bool& out) {
  // Only these exact spellings count, so "yes" or "TrUe" is a parse error.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (value == t) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (value == f) {
      out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), target, std::move(usage)});
}

FlagSet::BoolFlag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  // The flags are sorted by name through pointers, so the usage order does not depend on
  // declaration order.
  std::vector<const BoolFlag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const BoolFlag* a, const BoolFlag* b) { return a->name < b->name; });
  for (const BoolFlag* f : sorted) {
    std::string line = "  -" + f->name;
    // A one-letter flag keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // Continuation lines of a multi-line usage get the same indent. pos += 6 steps over the
    // inserted "\n    \t" so its newline is not matched again.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    out += line + usage + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::fail(const std::string& message) {
  WriteStderr(message + "\n" + Usage());
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' ends the flags and is kept in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects "---x", "-=x" and "--=x": after the dashes, a name must neither start with '-' or
    // '=' nor be empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-dry-run=false" gives name "dry-run" and value "false".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    BoolFlag* flag = find(name);
    if (flag == nullptr) {
      // Help is recognised only when no flag of that name was declared. Any value, as in
      // "-help=1", is ignored.
      if (name == "help" || name == "h") {
        WriteStderr(Usage());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without '=' the flag is set to true. A following "false" is not consumed; it stops parsing
    // and stays in the rest.
    if (has_value) {
      bool v = false;
      if (!parseBool(value, v)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *flag->target = v;
    } else {
      *flag->target = true;
    }
  }
  // rest_ is set only on success; kHelp and kError return earlier and leave it untouched.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(std::span<const std::string> args) {
  switch (Parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      Exit(0);
    case Outcome::kError:
      Exit(2);
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // Starts at 1 to skip argv[0], the program name.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace platform::cli
