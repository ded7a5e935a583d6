// For tests of the subcommand parser: a program "tool" with one command "check <type>" that
// takes exactly one of "alpha" and "beta", run with its standard output and error captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/cli/commands.h"
#include "platform/testing/capture.h"

namespace platform::cli {

// Execute's outcome and what it wrote; `ran_` holds the arguments "check" last ran with.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Use = "tool";
    root_.Short = "Do tool things";
    auto check = std::make_unique<Command>();
    check->Use = "check <type>";
    check->Short = "Check a thing";
    check->Long = "Check a thing. Valid types: alpha, beta";
    check->ValidArgs = {"alpha", "beta"};
    check->Args = MatchAll({ExactArgs(1), OnlyValidArgs()});
    check->Run = [this](Command&, const std::vector<std::string>& args) { ran_ = args; };
    root_.AddCommand(std::move(check));
  }

  struct Outcome {
    bool ok;
    std::string message, out, err;
  };
  Outcome run(const std::vector<std::string>& args) {
    Status s;
    std::string err;
    std::string out = platform::testing::Capture(1, [&] {
      err = platform::testing::Capture(2, [&] { s = root_.Execute(args, "/usr/bin/tool"); });
    });
    return {bool(s), s ? "" : s.error().message(), out, err};
  }

  Command root_;
  std::vector<std::string> ran_;
};

}  // namespace platform::cli
