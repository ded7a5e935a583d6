/*
 * Tests the node-age checks: the strict 24-hour boundary of IsFileYoungerThan, and how
 * IsPathYoungerThan and IsNodeTooYoung treat fresh, aged, missing and unreadable markers as real
 * files in a temporary directory.
 */
#include "offsitebackup/recency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

TEST(RecencyTest, IsFileYoungerThan) {
  // Ages are subtracted from now, so exactly 24 hours is already old, and a negative age, a time
  // in the future, is young.
  platform::time::Time now = platform::time::Unix(1800000000, 500);
  struct Case {
    nanoseconds age;
    bool young;
  } cases[] = {
      {hours(23) + minutes(59), true},
      {hours(24) - nanoseconds(1), true},
      {hours(24), false},
      {hours(24) + nanoseconds(1), false},
      {hours(24 * 365), false},
      {-hours(1), true},  // modified in the future
      {nanoseconds(0), true},
  };
  for (const auto& c : cases) {
    platform::time::Time modified = platform::time::Add(now, -c.age);
    EXPECT_EQ(offsitebackup::IsFileYoungerThan(modified, now, hours(24)), c.young) << c.age.count();
  }
  // Centuries apart: the difference saturates instead of wrapping round.
  EXPECT_FALSE(offsitebackup::IsFileYoungerThan(platform::time::ZeroTime(), now, hours(24)));
}

TEST(RecencyTest, IsPathYoungerThan) {
  platform::testing::TempDir tmp("recency_test");
  const std::string& dir = tmp.path();
  platform::testing::FakeEnv env;
  env.root = dir;
  std::string marker = tmp.File("node_created_at");
  ASSERT_TRUE(tmp.Write("node_created_at", "ignored"));

  auto fresh = offsitebackup::IsPathYoungerThan(marker, hours(24), platform::time::Now(), env);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);

  // UTIME_OMIT leaves the access time alone while the modification time is set 25 hours back, past
  // the 24-hour limit.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - time_t{25} * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
  auto old = offsitebackup::IsPathYoungerThan(marker, hours(24), platform::time::Now(), env);
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);

  auto missing =
      offsitebackup::IsPathYoungerThan(dir + "/absent", hours(24), platform::time::Now(), env);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(*missing);

  // A path through a regular file: not "missing", so an error and not young.
  auto through_file =
      offsitebackup::IsPathYoungerThan(marker + "/x", hours(24), platform::time::Now(), env);
  // The message nests the stat error inside the wrapper, and the underlying error stays reachable
  // as the cause.
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().message(), "error checking node creation time at " + marker +
                                                "/x: stat " + marker + "/x: Not a directory");
  ASSERT_NE(through_file.error().cause(), nullptr);
}

// The marker is the node's, under its root; one whose status cannot be read counts as old.
TEST(RecencyTest, IsNodeTooYoung) {
  platform::testing::TempDir tmp("recency_node");
  platform::testing::FakeEnv env;
  env.root = tmp.path();
  const platform::time::Time now = platform::time::Unix(1800000000);
  env.now = [&] { return now; };
  const std::string marker = tmp.path() + "/etc/quorvane/node_created_at";
  // Sets the marker's modification time to a before the fixed now, so ages are exact whatever the
  // wall clock reads.
  auto age = [&](nanoseconds a) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {platform::time::Add(now, -a).seconds, 0}};
    return ::utimensat(AT_FDCWD, marker.c_str(), times, 0) == 0;
  };
  EXPECT_TRUE(offsitebackup::IsNodeTooYoung(env));  // no marker
  // A regular file named etc makes the marker's stat fail with an error other than missing, so the
  // node counts as old. It is then replaced by directories holding a real marker.
  ASSERT_TRUE(tmp.Write("etc", ""));
  EXPECT_FALSE(offsitebackup::IsNodeTooYoung(env));  // its status cannot be read
  ASSERT_EQ(::unlink(tmp.File("etc").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.File("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.File("etc/quorvane").c_str(), 0755), 0);
  ASSERT_TRUE(tmp.Write("etc/quorvane/node_created_at", ""));
  // 23 hours is under the limit and 25 hours is over it.
  ASSERT_TRUE(age(hours(23)));
  EXPECT_TRUE(offsitebackup::IsNodeTooYoung(env));
  ASSERT_TRUE(age(hours(25)));
  EXPECT_FALSE(offsitebackup::IsNodeTooYoung(env));
}

}  // namespace
