#include "quarl/node_environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/text/json.h"
#include "platform/text/json_stream.h"

namespace quarl {

namespace json = platform::text::json;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

using platform::text::json::StreamReader;
using platform::text::json::Token;

// Walks the members of the object whose opening brace was just read, handing each key's
// field to `member` with the first token of its value; `member` consumes the value and
// returns false for a key it does not know, whose value is then skipped.
template <typename Fn>
Status members(StreamReader& r, Fn member) {
  for (;;) {
    auto key = r.Next();
    if (!key) return Fail(key.error());
    if (*key == Token::kEndObject) return {};
    std::string name(r.text());
    auto value = r.Next();
    if (!value) return Fail(value.error());
    auto known = member(name, *value);
    if (!known) return Fail(known.error());
    if (!*known) {
      if (auto s = r.Skip(*value); !s) return s;
    }
  }
}

bool is(std::string_view key, std::string_view field) {
  return key == field || platform::EqualFoldAscii(key, field);
}

// Decodes common.json as it streams from `source`. Keys match exactly or without regard to
// case, a later member overwrites an earlier one and null leaves a field as it was; a value of
// the wrong type fails the document, but only once the rest of the text is known to be sound.
Result<CommonConfig> decodeCommonConfig(StreamReader::Source source) {
  StreamReader r(std::move(source));
  bool mismatched = false;
  auto mismatch = [&](Token first, std::string_view what, std::string_view want) -> Status {
    mismatched = true;
    return Fail(json::TypeError(first, what, want));
  };
  auto boolean = [&](Token v, std::string_view what, bool& out) -> Status {
    if (v == Token::kNull) return {};
    if (v != Token::kTrue && v != Token::kFalse) return mismatch(v, what, "bool");
    out = v == Token::kTrue;
    return {};
  };
  auto text = [&](Token v, std::string_view what, std::string& out) -> Status {
    if (v == Token::kNull) return {};
    if (v != Token::kString) return mismatch(v, what, "string");
    out = std::string(r.text());
    return {};
  };
  // Integers only: a fraction, an exponent or a value outside the 64-bit range fails.
  auto integer = [&](Token v, std::string_view what, int64_t& out) -> Status {
    if (v == Token::kNull) return {};
    std::string_view digits = r.text();
    int64_t n = 0;
    if (v != Token::kNumber || r.truncated() ||
        digits.find_first_of(".eE") != std::string_view::npos) {
      return mismatch(v, what, "int64");
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return mismatch(v, what, "int64");
    }
    out = n;
    return {};
  };

  CommonConfig cc;
  auto cluster = [&](Token v) -> Status {
    if (v == Token::kNull) return {};
    if (v != Token::kBeginObject) return mismatch(v, "cluster", "object");
    ClusterInfo info = cc.Cluster.value_or(ClusterInfo{});
    Status s = members(r, [&](const std::string& key, Token x) -> Result<bool> {
      Status fs;
      if (is(key, "id")) {
        fs = integer(x, "cluster.id", info.ID);
      } else if (is(key, "name")) {
        fs = text(x, "cluster.name", info.Name);
      } else if (is(key, "type")) {
        fs = text(x, "cluster.type", info.Type);
      } else {
        return false;
      }
      if (!fs) return Fail(fs.error());
      return true;
    });
    if (!s) return s;
    cc.Cluster = std::move(info);
    return {};
  };

  auto first = r.Next();
  if (!first) return Fail(first.error());
  Status s;
  if (*first == Token::kBeginObject) {
    s = members(r, [&](const std::string& key, Token v) -> Result<bool> {
      Status fs;
      if (is(key, "alerting_enabled")) {
        fs = boolean(v, "alerting_enabled", cc.AlertingEnabled);
      } else if (is(key, "dedicated_hardware")) {
        fs = boolean(v, "dedicated_hardware", cc.DedicatedHardware);
      } else if (is(key, "cluster")) {
        fs = cluster(v);
      } else if (is(key, "tag")) {
        fs = text(v, "tag", cc.Tag);
      } else {
        return false;
      }
      if (!fs) return Fail(fs.error());
      return true;
    });
  } else if (*first != Token::kNull) {
    s = mismatch(*first, "CommonConfig", "object");
  }
  if (!s && !mismatched) return Fail(s.error());
  if (auto f = r.Finish(); !f) return Fail(f.error());
  if (!s) return Fail(s.error());
  return cc;
}

}  // namespace

Result<CommonConfig> ParseCommonConfig(std::string_view text) {
  return decodeCommonConfig(json::StringSource(text));
}

Result<std::vector<std::string>> ParseRoles(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = json::Parse(parser, text);
  if (!root) return Fail(root.error());
  std::vector<std::string> roles;
  if (auto s = json::DecodeStringArray(*root, "roles", roles); !s) return Fail(s.error());
  return roles;
}

Result<CommonConfig> NodeEnvironment::GetCommonConfig() const {
  // Decoded as it is read, so that neither the file nor a tree of it is held.
  const std::string path = platform::JoinPath(ConfigBaseDir, "common.json");
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail(platform::Wrap("failed to read common config file",
                               platform::PosixError("open " + path, errno)));
  }
  bool source_failed = false;
  auto cc = decodeCommonConfig([&](char* buf, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      source_failed = true;
      return Fail(platform::PosixError("read " + path, errno));
    }
  });
  if (!cc) {
    return Fail(platform::Wrap(
        source_failed ? "failed to read common config file" : "failed to parse common config file",
        cc.error()));
  }
  return cc;
}

Result<std::vector<std::string>> NodeEnvironment::GetRoles() const {
  auto text = platform::ReadFile(platform::JoinPath(ConfigBaseDir, "roles.json"));
  if (!text) return Fail(platform::Wrap("failed to read roles file", text.error()));
  auto roles = ParseRoles(*text);
  if (!roles) return Fail(platform::Wrap("failed to parse roles file", roles.error()));
  return roles;
}

Result<bool> NodeEnvironment::HasRole(const std::string& role) const {
  auto roles = GetRoles();
  if (!roles) return Fail(roles.error());
  for (const auto& r : *roles) {
    if (r == role) return true;
  }
  return false;
}

}  // namespace quarl
