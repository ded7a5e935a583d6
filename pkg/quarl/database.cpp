// The migration step. Each step lists the built-in migrations against the bookkeeping table
// schema_migrations, applies the pending ones in file-name order (each with its version row in
// one transaction), and then writes the schema dump. The step reaches the file through a
// connection of its own, opened by plain path with a 5000 ms busy time-out and closed before
// the step returns; the handle the programs use afterwards is opened by URI and waits for no
// lock.

#include "quarl/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "platform/base/exec.h"
#include "platform/base/file.h"
#include "platform/base/strings.h"

namespace quarl {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::sql::Conn;

namespace {

constexpr int kMigrationBusyMs = 5000;
// The bookkeeping table's name, quoted as an SQL identifier.
constexpr char kMigrationsTable[] = "\"schema_migrations\"";
constexpr char kDumpComment[] = "-- quarl schema migrations";
constexpr size_t kMaxDumpLine = 65536;

struct Migration {
  std::string file_name;
  std::string version;
  std::string_view contents;
  bool applied = false;
};

Result<std::unique_ptr<Conn>> openMigrationConn(const std::string& path) {
  return Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                    kMigrationBusyMs);
}

Status createMigrationsTable(Conn& conn) {
  return conn.ExecScript(std::string("create table if not exists ") + kMigrationsTable +
                         " (version varchar(128) primary key)");
}

// The migration files of the set, sorted by name, with their applied marks.
Result<std::vector<Migration>> listMigrations(Conn& conn, std::span<const EmbeddedFile> files) {
  std::vector<std::string> applied;
  platform::sql::Value table_name = std::string("schema_migrations");
  int64_t one = 0;
  Status exists = conn.QueryRowContext("SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1",
                                       {&table_name, 1})
                      .Scan(one);
  if (!exists && !exists.error().Is(platform::ErrorKind::kNoRows)) return Fail(exists.error());
  if (exists) {
    auto rows = conn.QueryContext(std::string("select version from ") + kMigrationsTable +
                                  " order by version desc");
    if (!rows) return Fail(rows.error());
    for (const auto& row : rows->rows) {
      if (auto* s = std::get_if<std::string>(&row[0]))
        applied.push_back(*s);
      else if (auto* n = std::get_if<int64_t>(&row[0]))
        applied.push_back(std::to_string(*n));
    }
  }
  std::vector<Migration> out;
  for (const EmbeddedFile& f : files) {
    std::string name(f.name);
    size_t digits = 0;
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
    if (digits == 0 || !name.ends_with(".sql")) continue;
    Migration m{name, name.substr(0, digits), f.data, false};
    m.applied = std::find(applied.begin(), applied.end(), m.version) != applied.end();
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.file_name < b.file_name; });
  return out;
}

Status applyMigration(Conn& conn, const Migration& m) {
  auto parsed = ParseMigration(m.contents);
  if (!parsed) return Fail(parsed.error());
  platform::sql::Value version = m.version;
  const std::string insert =
      std::string("insert into ") + kMigrationsTable + " (version) values (?)";
  if (!parsed->use_transaction) {
    if (auto s = conn.ExecScript(parsed->up); !s) return s;
    if (auto r = conn.ExecContext(insert, {&version, 1}); !r) return Fail(r.error());
    return {};
  }
  if (auto s = conn.ExecScript("BEGIN"); !s) return s;
  Status s = conn.ExecScript(parsed->up);
  if (s) {
    if (auto r = conn.ExecContext(insert, {&version, 1}); !r) s = Fail(r.error());
  }
  if (s) s = conn.ExecScript("COMMIT");
  if (!s) (void)conn.ExecScript("ROLLBACK");
  return s;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Drops leading empty and "--" lines, strips trailing white space and ends every kept line
// with a newline. Fails on a line longer than kMaxDumpLine.
Result<std::string> cleanDump(std::string_view text) {
  std::string out;
  bool leading = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() > kMaxDumpLine) return Fail("schema dump: line too long");
    if (leading) {
      if (line.empty() || line.starts_with("--")) continue;
      leading = false;
    }
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

// Writes ./db/schema.sql, reading the versions through the step's connection; every failure
// just ends the dump.
Status dumpSchema(Conn& conn, const std::string& path, platform::env::Env& env) {
  if (auto s = createMigrationsTable(conn); !s) return s;

  platform::ProcessOutput schema =
      env.RunCommand({"sqlite3", {path, ".schema --nosys"}, {}}, platform::Capture::kStdout);
  if (!schema.status) return Fail(schema.status.error());

  auto rows = conn.QueryContext(std::string("select quote(version) from ") + kMigrationsTable +
                                " order by version asc");
  if (!rows) return Fail(rows.error());
  std::string dump = schema.output;
  dump += kDumpComment;
  dump += '\n';
  if (!rows->rows.empty()) {
    dump += std::string("INSERT INTO ") + kMigrationsTable + " (version) VALUES\n  (";
    for (size_t i = 0; i < rows->rows.size(); ++i) {
      if (i > 0) dump += "),\n  (";
      if (auto* s = std::get_if<std::string>(&rows->rows[i][0])) dump += *s;
    }
    dump += ");\n";
  }
  auto cleaned = cleanDump(dump);
  if (!cleaned) return Fail(cleaned.error());
  if (auto s = platform::MkdirAll("./db", 0755); !s) return s;
  return platform::WriteFile("./db/schema.sql", *cleaned, 0644);
}

// Applies the pending migrations on `conn`, the connection the step listed them with, and
// makes the dump. `conn` is replaced when the file has gone since it was opened.
Status applyMigrations(std::unique_ptr<Conn>& conn, const std::string& path,
                       std::span<const EmbeddedFile> files, platform::env::Env& env) {
  if (auto st = env.Stat(path); !st && st.error().Is(platform::ErrorKind::kNotExist)) {
    conn.reset();
    auto created = openMigrationConn(path);
    if (!created) return Fail(created.error());
    int64_t one = 0;
    if (auto s = (*created)->QueryRowContext("SELECT 1").Scan(one); !s) return s;
    conn = std::move(*created);
  }
  auto migrations = listMigrations(*conn, files);
  if (!migrations) return Fail(migrations.error());
  if (auto s = createMigrationsTable(*conn); !s) return s;
  for (const Migration& m : *migrations) {
    if (m.applied) continue;
    if (auto s = applyMigration(*conn, m); !s) return s;
  }
  (void)dumpSchema(*conn, path, env);
  return {};
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Result<ParsedMigration> ParseMigration(std::string_view contents) {
  // A marker line: "--", optional white space, "migrate:up"/"migrate:down", then the end of
  // the line or white space and options.
  auto marker = [](std::string_view line, std::string_view word,
                   std::string_view* options) -> bool {
    if (!line.starts_with("--")) return false;
    line.remove_prefix(2);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    if (!line.empty() && !isSpace(line.front())) return false;
    if (options) *options = line;
    return true;
  };
  size_t up_start = std::string_view::npos, down_start = std::string_view::npos;
  std::string_view up_options;
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t nl = contents.find('\n', pos);
    size_t end = nl == std::string_view::npos ? contents.size() : nl;
    std::string_view line = contents.substr(pos, end - pos);
    if (up_start == std::string_view::npos) {
      if (marker(line, "migrate:up", &up_options)) {
        up_start = pos;
      } else if (marker(line, "migrate:down", nullptr)) {
        return Fail("migration file: down marker before up marker");
      } else {
        std::string_view t = platform::TrimSpaceAscii(line);
        if (!t.empty() && !t.starts_with("--")) {
          return Fail("migration file: statement before up marker; put it after \"-- migrate:up\"");
        }
      }
    } else if (marker(line, "migrate:down", nullptr)) {
      down_start = pos;
      break;
    }
    pos = nl == std::string_view::npos ? contents.size() : nl + 1;
  }
  if (up_start == std::string_view::npos)
    return Fail("migration file: no \"-- migrate:up\" marker");
  if (down_start == std::string_view::npos) {
    return Fail("migration file: no \"-- migrate:down\" marker");
  }
  ParsedMigration parsed;
  parsed.up = std::string(contents.substr(up_start, down_start - up_start));
  // Options: words "name:value"; only transaction:false is consulted.
  size_t i = 0;
  while (i < up_options.size()) {
    while (i < up_options.size() && isSpace(up_options[i])) ++i;
    size_t j = i;
    while (j < up_options.size() && !isSpace(up_options[j])) ++j;
    std::string_view word = up_options.substr(i, j - i);
    i = j;
    size_t colon = word.find(':');
    if (colon == std::string_view::npos || word.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    if (word.substr(0, colon) == "transaction" && word.substr(colon + 1) == "false") {
      parsed.use_transaction = false;
    }
  }
  return parsed;
}

Status CheckDatabaseUrl(const std::string& path) {
  const std::string url = "sqlite://" + path;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) {
      return Fail("parse " + platform::Quote(url) + ": net/url: invalid control character in URL");
    }
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
      return Fail("parse " + platform::Quote(url) + ": invalid URL escape " +
                  platform::Quote(url.substr(i, 3)));
    }
  }
  return {};
}

Status MigrateDatabase(const std::string& path, std::span<const EmbeddedFile> files,
                       platform::env::Env& env) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (auto s = platform::MkdirAll(dir, 0775); !s) {
    return Fail(platform::Wrap("create database directory", s.error()));
  }
  if (auto s = CheckDatabaseUrl(path); !s) {
    return Fail(platform::Wrap("parse database URL", s.error()));
  }
  // One connection serves the listing, the migrations and the dump: each open reads the
  // schema again, and the step holds no lock between its statements.
  auto conn = openMigrationConn(path);
  auto listed = conn ? listMigrations(**conn, files) : Fail(conn.error());
  if (!listed) return Fail(platform::Wrap("find migrations for " + path, listed.error()));
  if (auto s = applyMigrations(*conn, path, files, env); !s) {
    return Fail(platform::Wrap("apply migrations", s.error()));
  }
  return {};
}

StateDB OpenStateHandle(const std::string& path) {
  return platform::sql::DB::Open(
      "file:" + platform::sql::UriEscapePath(path) + "?mode=rwc",
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, 0);
}

Result<StateDB> GetStateConnection(const Config& config, platform::env::Env& env) {
  if (auto s = MigrateDatabase(config.DBPath, migrationFiles, env); !s) return Fail(s.error());
  return OpenStateHandle(config.DBPath);
}

}  // namespace quarl
