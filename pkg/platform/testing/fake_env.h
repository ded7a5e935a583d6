// A stand-in for platform::Env in tests: commands answered by a function of the test's, a
// clock the test sets, HTTP answered by a function or passed to the real client, and both
// output streams recorded.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace platform::testing {

class FakeEnv : public Env {
 public:
  // Unset members fall through to the real world (DefaultEnv()), except the output streams,
  // which are always recorded.
  std::function<Result<std::string>(std::string_view)> look_path;
  std::function<ProcessOutput(const Command&, Capture)> run;
  std::function<Time()> now;
  std::function<Result<http::Response>(const http::Request&)> http;

  Result<std::string> LookPath(std::string_view name) override {
    return look_path ? look_path(name) : DefaultEnv().LookPath(name);
  }
  ProcessOutput RunCommand(const Command& command, Capture capture) override {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(command);
    }
    return run ? run(command, capture) : DefaultEnv().RunCommand(command, capture);
  }
  Time Now() override { return now ? now() : DefaultEnv().Now(); }
  Result<http::Response> HttpDo(const http::Request& request) override {
    return http ? http(request) : DefaultEnv().HttpDo(request);
  }
  void Out(std::string_view text) override {
    std::lock_guard lock(mu_);
    out_ += text;
  }
  void Log(std::string_view message) override {
    std::lock_guard lock(mu_);
    std::string line(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    log_ += line;
  }

  // What was written to standard output, and the logged lines (without the date prefix).
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The commands run, in order.
  std::vector<Command> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  std::string out_;                // guarded by mu_
  std::string log_;                // guarded by mu_
  std::vector<Command> commands_;  // guarded by mu_
};

}  // namespace platform::testing
