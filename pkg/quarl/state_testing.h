// For the tests of the packages that use the state database: a database migrated by the real
// migration step in a fresh temporary folder, removed again with the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quarl/database.h"

namespace quarl::testing {

class TempStateDatabase {
 public:
  // Runs the migration step with the folder as the working directory, so its schema dump
  // lands there too. Check status() before use.
  TempStateDatabase() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "state.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/state.db";
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    status_ = MigrateDatabase(path_, migrationFiles);
    std::filesystem::current_path(cwd);
    db_ = OpenStateHandle(path_);
  }
  ~TempStateDatabase() {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  TempStateDatabase(const TempStateDatabase&) = delete;
  TempStateDatabase& operator=(const TempStateDatabase&) = delete;

  const platform::Status& status() const { return status_; }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  const StateDB& db() const { return db_; }

 private:
  std::string dir_;
  std::string path_;
  platform::Status status_;
  StateDB db_;
};

}  // namespace quarl::testing
