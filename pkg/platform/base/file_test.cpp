#include "platform/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

TEST(FileTest, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//data//var/", "/data/var"},
      {"/data/./var/../x.db", "/data/x.db"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"./a/b/", "a/b"},
      {"/home/u/.config/quorvane/quarl.toml", "/home/u/.config/quorvane/quarl.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

class FileSystemTest : public ::testing::Test {
 protected:
  platform::testing::TempDir tmp_{"platform_file_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FileSystemTest, ReadWriteAndErrors) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(WriteFile(p, "abc", 0644));
  EXPECT_EQ(*ReadFile(p), "abc");
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: No such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": Is a directory");
}

TEST_F(FileSystemTest, MkdirAll) {
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0755));  // exists already
  ASSERT_TRUE(WriteFile(dir_ + "/file", "", 0644));
  auto blocked = MkdirAll(dir_ + "/file/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir_ + "/file: Not a directory");
}

}  // namespace
}  // namespace platform
