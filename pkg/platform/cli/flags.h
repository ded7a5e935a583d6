// A command-line parser for boolean flags, with the conventions operators know from small
// Unix tools: "-name" or "--name" sets the flag, "-name=value" gives it a value, parsing stops
// at the first non-flag argument or after "--", and "-h"/"-help" print the usage.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::cli {

class FlagSet {
 public:
  // `program` is the program's path as invoked; it heads the usage text.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a boolean flag whose value is stored in *target (which must outlive Parse).
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };

  // Parses the arguments after the program name. On kHelp the usage was printed on standard
  // error; on kError the error line and then the usage were.
  Outcome Parse(std::span<const std::string> args);

  // Parse, then end the process with status 0 after a help request and 2 after an error.
  void ParseOrExit(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of PROGRAM:\n" and, per flag, "  -NAME\n    \tUSAGE\n".
  std::string Usage() const;

 private:
  struct BoolFlag {
    std::string name;
    bool* target;
    std::string usage;
  };
  BoolFlag* find(const std::string& name);
  Outcome fail(const std::string& message);

  std::string program_;
  std::vector<BoolFlag> flags_;
  std::vector<std::string> rest_;
};

// Helper for main(): the arguments after argv[0] as texts.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace platform::cli
