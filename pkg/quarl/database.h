// The state database: opening it after the migration step, which creates the database's
// directory and file, applies the built-in schema migrations not yet recorded in
// schema_migrations, and then writes the schema dump ./db/schema.sql.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/sql/sqlite.h"
#include "quarl/config.h"
#include "quarl/embedded.h"

namespace quarl {

// The state database handle: a connection pool safe for concurrent use.
using StateDB = std::shared_ptr<platform::sql::DB>;

// Runs the migration step on config.DBPath, then returns the handle, opened with the URI
// "file:PATH?mode=rwc" (no busy time-out). The step's errors come back unchanged:
// "create database directory: ...", "parse database URL: ...",
// "find migrations for PATH: ...", "apply migrations: ...". No handle is opened then.
platform::Result<StateDB> GetStateConnection(const Config& config, platform::env::Env& env);

// The migration step alone, over a given set of migration files (tests pass their own). The
// database is opened with SQLite itself; whether its file is still there is asked through
// env.Stat, and the schema dump runs "sqlite3 PATH .schema --nosys" through env.RunCommand
// (a failed dump is no error). Writes no messages.
platform::Status MigrateDatabase(const std::string& path, std::span<const EmbeddedFile> files,
                                 platform::env::Env& env);

// Opens the state handle without the migration step (no file is touched until first use).
StateDB OpenStateHandle(const std::string& path);

// The sections of one migration file.
struct ParsedMigration {
  std::string up;               // from the up marker's line to the down marker's line
  bool use_transaction = true;  // false when the up marker carries "transaction:false"
};

// Splits a migration file. Errors name the fault: no up marker, no down marker, a down marker
// before the up marker, a statement before the up marker.
platform::Result<ParsedMigration> ParseMigration(std::string_view contents);

// Whether "sqlite://" + path parses as URL text; the error names the URL and the fault.
platform::Status CheckDatabaseUrl(const std::string& path);

}  // namespace quarl
