/*
 * Binds the Env interface to the real process: each RealEnv method forwards to the platform, http,
 * time or log function that does the same job, and Getenv reads the process environment.
 * DefaultEnv hands out one function-local static instance, created on first call and kept for the
 * life of the process, so every caller shares it.
 */
#include "platform/env/env.h"

#include <cstdlib>

#include "platform/base/log.h"

namespace platform::env {
namespace {

class RealEnv final : public Env {
 public:
  Result<std::string> LookPath(std::string_view name) override { return platform::LookPath(name); }
  ProcessOutput RunCommand(const Command& command, Capture capture) override {
    return platform::RunCommand(command, capture);
  }
  // Local-zone time, as the interface documents.
  time::Time Now() override { return time::NowLocal(); }
  Result<http::Response> HttpDo(const http::Request& request) override { return http::Do(request); }
  void Out(std::string_view text) override { WriteStdout(text); }
  void Log(std::string_view message) override { log::Print(message); }

  Result<std::string> ReadFile(const std::string& path) override {
    return platform::ReadFile(path);
  }
  Result<FileInfo> Stat(const std::string& path) override { return platform::Stat(path); }
  Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(const std::string& path) override {
    return platform::OpenRandomAccessFile(path);
  }
  Result<bool> WriteFileIfChanged(const std::string& path, const Pieces& content) override {
    return platform::WriteFileIfChanged(path, content);
  }

  // getenv is safe while nothing changes the environment, and no program of the suite does.
  std::optional<std::string> Getenv(std::string_view name) override {
    // getenv needs a null-terminated name, so the view is copied into a string first.
    const char* value = std::getenv(std::string(name).c_str());
    // An unset variable gives nullopt, while a set but empty one gives "".
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  // With root "/", NodePath returns each fixed path unchanged.
  std::string Root() override { return "/"; }
};

}  // namespace

Env& DefaultEnv() {
  // The same instance is returned on every call.
  static RealEnv env;
  return env;
}

}  // namespace platform::env
