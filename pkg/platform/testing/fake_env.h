// A stand-in for platform::env::Env in tests: commands, the clock and HTTP answered by functions of
// the test's, the environment variables from a map, the file members on the real file system
// inside one directory of the test's, and both output streams recorded. A member the test did
// not set fails the test with the member's name and gives an error value, so a test that
// forgets one never reaches the real world.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.h"

namespace platform::testing {

class FakeEnv : public env::Env {
 public:
  std::function<Result<std::string>(std::string_view)> look_path;
  std::function<ProcessOutput(const Command&, Capture)> run;
  std::function<time::Time()> now;
  std::function<Result<http::Response>(const http::Request&)> http;
  using Environment = std::map<std::string, std::string, std::less<>>;
  // The environment variables; a name the map does not hold is unset.
  std::optional<Environment> environment;
  // The node root, which is also the one directory the file members act in: a path inside it
  // (usually a TempDir's) is read and written on the real file system, any other path fails
  // the test. A relative path is taken against the working directory.
  std::string root;

  Result<std::string> LookPath(std::string_view name) override {
    if (!look_path) return Fail(unset("LookPath"));
    return look_path(name);
  }
  ProcessOutput RunCommand(const Command& command, Capture capture) override {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(command);
    }
    if (!run) return {"", "", Fail(unset("RunCommand"))};
    return run(command, capture);
  }
  time::Time Now() override {
    if (!now) {
      (void)unset("Now");
      return time::ZeroTime();
    }
    return now();
  }
  Result<http::Response> HttpDo(const http::Request& request) override {
    if (!http) return Fail(unset("HttpDo"));
    return http(request);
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

  Result<std::string> ReadFile(const std::string& path) override {
    if (auto refused = outsideRoot("ReadFile", path)) return Fail(*refused);
    return platform::ReadFile(path);
  }
  Result<FileInfo> Stat(const std::string& path) override {
    if (auto refused = outsideRoot("Stat", path)) return Fail(*refused);
    return platform::Stat(path);
  }
  Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(const std::string& path) override {
    if (auto refused = outsideRoot("OpenRandomAccessFile", path)) return Fail(*refused);
    return platform::OpenRandomAccessFile(path);
  }
  Result<bool> WriteFileIfChanged(const std::string& path, const Pieces& content) override {
    if (auto refused = outsideRoot("WriteFileIfChanged", path)) return Fail(*refused);
    return platform::WriteFileIfChanged(path, content);
  }

  std::optional<std::string> Getenv(std::string_view name) override {
    if (!environment) {
      (void)unset("Getenv");
      return std::nullopt;
    }
    auto it = environment->find(name);
    if (it == environment->end()) return std::nullopt;
    return it->second;
  }

  std::string Root() override {
    if (root.empty()) {
      (void)unset("Root");
      return "/nonexistent/fake-env-root";
    }
    return root;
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
  // Fails the calling test for a member it did not set; gives the error the member returns.
  static Error unset(std::string_view member) {
    ADD_FAILURE() << "FakeEnv::" << member << " was called, but the test did not set it";
    return Error("fake env: " + std::string(member) + " not set");
  }

  // Fails the calling test when `path` lies outside the root (or no root is set) and gives the
  // error the member returns then; nothing when the member may act on the path.
  std::optional<Error> outsideRoot(std::string_view member, const std::string& path) const {
    if (root.empty()) {
      ADD_FAILURE() << "FakeEnv::" << member << "(" << path
                    << ") was called, but the test set no root";
      return Error("fake env: " + std::string(member) + " without a root");
    }
    std::string full = path;
    if (!path.starts_with('/')) full = JoinPath(WorkingDirectory().value_or("/"), path);
    const std::string cleaned = CleanPath(full);
    const std::string top = CleanPath(root);
    if (top == "/" || cleaned == top || cleaned.starts_with(top + "/")) return std::nullopt;
    ADD_FAILURE() << "FakeEnv::" << member << "(" << path << "): outside the root " << root;
    return Error("fake env: " + path + " is outside the root " + root);
  }

  mutable std::mutex mu_;
  std::string out_;                // guarded by mu_
  std::string log_;                // guarded by mu_
  std::vector<Command> commands_;  // guarded by mu_
};

}  // namespace platform::testing
