// For tests of the subcommand parser: a program "tool" with one command "check <type>" that
// takes exactly one of "alpha" and "beta", run with its standard output and error captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli/commands.h"

namespace platform::cli {

struct Captured {
  std::string out, err;
};

inline std::string slurp(FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Runs `fn` with standard output and error sent to temporary files; returns both texts.
inline Captured capture(const std::function<void()>& fn) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(fileno(out), 1);
  ::dup2(fileno(err), 2);
  fn();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  Captured c{slurp(out), slurp(err)};
  (void)std::fclose(out);
  (void)std::fclose(err);
  return c;
}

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
    Captured c = capture([&] { s = root_.Execute(args, "/usr/bin/tool"); });
    return {bool(s), s ? "" : s.error().message(), c.out, c.err};
  }

  Command root_;
  std::vector<std::string> ran_;
};

}  // namespace platform::cli
