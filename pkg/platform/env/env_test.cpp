/*
 * Checks DefaultEnv against the real process: that its root leaves fixed paths as they are, that
 * Getenv matches getenv for a set variable and an unset one, and that files and commands go
 * through to the real file system and PATH.
 */
#include "platform/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform::env {
namespace {

// On a node the root is "/", so the fixed paths are the paths themselves.
TEST(DefaultEnvTest, FixedPathsStayAsTheyAre) {
  Env& env = DefaultEnv();
  EXPECT_EQ(env.Root(), "/");
  for (const char* path :
       {"/etc/quorvane", "/etc/quorvane/quarl.toml", "/etc/quorvane/node_created_at"}) {
    // JoinPath of "/" and an absolute path gives that path back.
    EXPECT_EQ(env.NodePath(path), path);
  }
}

TEST(DefaultEnvTest, EnvironmentOfTheProcess) {
  // The test runner sets SUITE_SOURCE_DIR for every test.
  const char* set = std::getenv("SUITE_SOURCE_DIR");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(DefaultEnv().Getenv("SUITE_SOURCE_DIR"), std::string(set));
  // An unset variable must come back as nullopt, not as an empty string.
  EXPECT_EQ(DefaultEnv().Getenv("SUITE_NO_SUCH_VARIABLE_SET"), std::nullopt);
}

TEST(DefaultEnvTest, FilesAndCommandsAreReal) {
  testing::TempDir tmp("default_env_test");
  Env& env = DefaultEnv();
  const std::string path = tmp.File("f");
  // The content is a callback that emits pieces, here the single piece "abc". The file is new, so
  // the write happens and the result is true.
  auto wrote = env.WriteFileIfChanged(path, [](const std::function<bool(std::string_view)>& emit) {
    emit("abc");
    return Status{};
  });
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(env.ReadFile(path).value_or(""), "abc");
  EXPECT_EQ(env.Stat(path)->size, 3);
  auto file = env.OpenRandomAccessFile(path);
  ASSERT_TRUE(file);
  char buf[4];
  // Reading up to 4 bytes from offset 1 of the 3-byte file yields the 2 bytes "bc".
  EXPECT_EQ((*file)->ReadAt(1, buf, sizeof buf).value_or(0), 2u);

  auto sh = env.LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(sh->starts_with("/")) << *sh;
  // The command is a name, its arguments and its environment overrides. Only standard output is
  // captured.
  ProcessOutput out = env.RunCommand({"sh", {"-c", "echo ran"}, {}}, Capture::kStdout);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.output, "ran\n");
}

}  // namespace
}  // namespace platform::env
