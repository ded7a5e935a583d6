#include "platform/env/env.h"

#include "platform/base/log.h"

namespace platform {
namespace {

class RealEnv final : public Env {
 public:
  Result<std::string> LookPath(std::string_view name) override { return platform::LookPath(name); }
  ProcessOutput RunCommand(const Command& command, Capture capture) override {
    return platform::RunCommand(command, capture);
  }
  Time Now() override { return NowLocal(); }
  Result<http::Response> HttpDo(const http::Request& request) override { return http::Do(request); }
  void Out(std::string_view text) override { WriteStdout(text); }
  void Log(std::string_view message) override { log::Print(message); }
};

}  // namespace

Env& DefaultEnv() {
  static RealEnv env;
  return env;
}

}  // namespace platform
