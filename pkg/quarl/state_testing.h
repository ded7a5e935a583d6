// For the tests of the packages that use the state database: a database migrated by the real
// migration step in a fresh temporary folder, removed again with the object.
#pragma once

#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.h"
#include "quarl/database.h"

namespace quarl::testing {

class TempStateDatabase {
 public:
  // Runs the migration step with the folder as the working directory, so its schema dump
  // lands there too. Check status() before use.
  TempStateDatabase() : tmp_("state"), path_(tmp_.File("state.db")) {
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp_.path());
    status_ = MigrateDatabase(path_, migrationFiles);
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
  platform::Status status_;
  StateDB db_;
};

}  // namespace quarl::testing
