/*
 * Tests FlagSet::Parse with one boolean flag, "dry-run", declared on a parser for "/usr/bin/prog".
 * Each case checks the outcome, the flag's value, the arguments left and the text written to
 * standard error. Errors print their line and then the usage; a help request prints the usage
 * alone.
 */
#include "platform/cli/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testing/capture.h"

namespace platform::cli {
namespace {

// Runs Parse with standard error captured.
struct ParseRun {
  FlagSet::Outcome outcome;
  bool dry_run;
  std::vector<std::string> rest;
  std::string stderr_text;
};

// A fresh FlagSet and flag per call, so no value carries from one case to the next.
ParseRun parse(const std::vector<std::string>& args) {
  bool dry_run = false;
  FlagSet flags("/usr/bin/prog");
  flags.Bool("dry-run", &dry_run, "Do it without doing it");
  FlagSet::Outcome outcome{};
  std::string text =
      platform::testing::Capture(STDERR_FILENO, [&] { outcome = flags.Parse(args); });
  return {outcome, dry_run, flags.Args(), text};
}

// The flag's name is longer than one letter, so its usage sits on the next line after four spaces
// and a tab.
constexpr char kUsage[] = "Usage of /usr/bin/prog:\n  -dry-run\n    \tDo it without doing it\n";

TEST(FlagSetTest, Parse) {
  using O = FlagSet::Outcome;
  // "-dry-run false" sets the flag and leaves "false" as an argument. Parsing stops at "x", and a
  // lone "-" is an argument. A "--" is consumed. "---dry-run" is bad syntax, and "-help=1" is
  // still a help request.
  struct {
    std::vector<std::string> args;
    O outcome;
    bool dry_run;
    std::vector<std::string> rest;
    std::string err;
  } cases[] = {
      {{}, O::kOk, false, {}, ""},
      {{"-dry-run"}, O::kOk, true, {}, ""},
      {{"--dry-run"}, O::kOk, true, {}, ""},
      {{"-dry-run=false"}, O::kOk, false, {}, ""},
      {{"--dry-run=T"}, O::kOk, true, {}, ""},
      {{"-dry-run", "false"}, O::kOk, true, {"false"}, ""},
      {{"x", "-dry-run"}, O::kOk, false, {"x", "-dry-run"}, ""},
      {{"--", "-dry-run"}, O::kOk, false, {"-dry-run"}, ""},
      {{"-", "-dry-run"}, O::kOk, false, {"-", "-dry-run"}, ""},
      {{"-dry-run=yes"},
       O::kError,
       false,
       {},
       std::string("invalid boolean value \"yes\" for -dry-run: parse error\n") + kUsage},
      {{"-x"}, O::kError, false, {}, std::string("flag provided but not defined: -x\n") + kUsage},
      {{"---dry-run"}, O::kError, false, {}, std::string("bad flag syntax: ---dry-run\n") + kUsage},
      {{"-=x"}, O::kError, false, {}, std::string("bad flag syntax: -=x\n") + kUsage},
      {{"-h"}, O::kHelp, false, {}, kUsage},
      {{"--help"}, O::kHelp, false, {}, kUsage},
      {{"-help=1"}, O::kHelp, false, {}, kUsage},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ParseRun r = parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.dry_run, c.dry_run) << label;
    // The rest is compared only on kOk, because a help request or an error returns before it is
    // stored.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(r.rest, c.rest) << label;
    }
    EXPECT_EQ(r.stderr_text, c.err) << label;
  }
}

}  // namespace
}  // namespace platform::cli
