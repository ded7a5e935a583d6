#include "platform/testing/fake_env.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform::testing {
namespace {

// A member the test did not set fails the test with the member's name, and gives an error
// value instead of reaching the real world.
TEST(FakeEnvTest, UnsetMembersFailTheTest) {
  FakeEnv env;
  struct Case {
    const char* member;
    std::function<bool()> call;  // whether the member gave an error value
  } cases[] = {
      {"FakeEnv::LookPath", [&] { return !env.LookPath("sh"); }},
      {"FakeEnv::RunCommand",
       [&] {
         return !env.RunCommand({"true", {}, {}}, Capture::kStdout).status;
       }},
      {"FakeEnv::Now", [&] { return env.Now().IsZero(); }},
      {"FakeEnv::HttpDo", [&] { return !env.HttpDo(http::Request{}); }},
      {"FakeEnv::Getenv", [&] { return !env.Getenv("HOME"); }},
      {"FakeEnv::Root", [&] { return env.Root() != "/"; }},
      {"FakeEnv::ReadFile", [&] { return !env.ReadFile("/etc/hostname"); }},
      {"FakeEnv::Stat", [&] { return !env.Stat("/etc"); }},
      {"FakeEnv::OpenRandomAccessFile", [&] { return !env.OpenRandomAccessFile("/etc/hostname"); }},
      {"FakeEnv::WriteFileIfChanged",
       [&] {
         return !env.WriteFileIfChanged("/tmp/fake_env_test", [](const auto& emit) {
           emit("x");
           return Status{};
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    bool failed_safely = false;
    EXPECT_NONFATAL_FAILURE(failed_safely = c.call(), c.member);
    EXPECT_TRUE(failed_safely);
  }
  EXPECT_EQ(env.commands().size(), 1u);  // recorded, though not run
}

TEST(FakeEnvTest, SetMembersAnswer) {
  FakeEnv env;
  env.environment = FakeEnv::Environment{{"HOME", ""}};
  EXPECT_EQ(env.Getenv("HOME"), "");
  EXPECT_EQ(env.Getenv("PATH"), std::nullopt);  // unset, no failure
  env.root = "/srv/node";
  EXPECT_EQ(env.NodePath("/etc/quorvane"), "/srv/node/etc/quorvane");
  env.Log("one");
  env.Log("two\n");
  env.Out("a");
  EXPECT_EQ(env.log(), "one\ntwo\n");
  EXPECT_EQ(env.out(), "a");
}

// The file members act on the real file system inside the root and nowhere else.
TEST(FakeEnvTest, FilesOnlyInsideTheRoot) {
  TempDir tmp("fake_env_test");
  ASSERT_TRUE(tmp.Write("inside", "text"));
  FakeEnv env;
  env.root = tmp.path() + "/";
  EXPECT_EQ(env.ReadFile(tmp.File("inside")).value_or(""), "text");
  EXPECT_TRUE(env.Stat(tmp.path()));
  EXPECT_TRUE(env.ReadFile(tmp.File("absent")).error().Is(ErrorKind::kNotExist));

  std::string cwd = *WorkingDirectory();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto relative = env.ReadFile("inside");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(relative.value_or(""), "text");

  for (const std::string& outside :
       {tmp.path() + "x/inside", tmp.path() + "/../inside", std::string("/etc/hostname")}) {
    SCOPED_TRACE(outside);
    Result<std::string> read;
    EXPECT_NONFATAL_FAILURE(read = env.ReadFile(outside), "outside the root");
    EXPECT_FALSE(read);
  }
}

}  // namespace
}  // namespace platform::testing
