// For the tests of the packages that use the state database: a database migrated by the real
// migration step in a fresh temporary folder, removed again with the object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/testdata.h"
#include "quarl/database.h"

namespace quarl::testing {

// A fake world for the migration step on a database under `root`: its files are real, and the
// schema dump's "sqlite3 PATH .schema --nosys" answers with the recorded output of the real
// tool for the built-in migrations.
inline void FakeMigrationWorld(platform::testing::FakeEnv& env, const std::string& root) {
  env.root = root;
  env.run = [](const platform::Command& command, platform::Capture capture) {
    EXPECT_EQ(command.name, "sqlite3");
    EXPECT_TRUE(command.args.size() == 2 && command.args[1] == ".schema --nosys");
    EXPECT_EQ(capture, platform::Capture::kStdout);
    return platform::ProcessOutput{
        platform::testing::Testdata("quarl", "sqlite3-schema-nosys.sql"), "", {}};
  };
}

class TempStateDatabase {
 public:
  // Runs the migration step with the folder as the working directory, so its schema dump
  // lands there too. Check status() before use.
  TempStateDatabase() : tmp_("state"), path_(tmp_.File("state.db")) {
    FakeMigrationWorld(env_, tmp_.path());
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp_.path());
    status_ = MigrateDatabase(path_, migrationFiles, env_);
    std::filesystem::current_path(cwd);
    db_ = OpenStateHandle(path_);
  }
  ~TempStateDatabase() { (void)db_->Close(); }
  TempStateDatabase(const TempStateDatabase&) = delete;
  TempStateDatabase& operator=(const TempStateDatabase&) = delete;

  const platform::Status& status() const { return status_; }
  const std::string& dir() const { return tmp_.path(); }
  const std::string& path() const { return path_; }
  const StateDB& db() const { return db_; }

 private:
  platform::testing::TempDir tmp_;
  std::string path_;
  platform::testing::FakeEnv env_;
  platform::Status status_;
  StateDB db_;
};

}  // namespace quarl::testing
