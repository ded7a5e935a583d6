#include "quarl/node_environment.h"

#include "platform/base/file.h"
#include "platform/text/json.h"

namespace quarl {

namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::Status;

Result<CommonConfig> ParseCommonConfig(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = json::Parse(parser, text);
  if (!root) return Fail(root.error());
  CommonConfig cc;
  Status s = json::DecodeObject(
      *root, "CommonConfig",
      {
          {"alerting_enabled",
           [&](json::Element v) {
             return json::DecodeBool(v, "alerting_enabled", cc.AlertingEnabled);
           }},
          {"dedicated_hardware",
           [&](json::Element v) {
             return json::DecodeBool(v, "dedicated_hardware", cc.DedicatedHardware);
           }},
          {"cluster",
           [&](json::Element v) -> Status {
             ClusterInfo info = cc.Cluster.value_or(ClusterInfo{});
             Status cs = json::DecodeObject(
                 v, "cluster",
                 {
                     {"id",
                      [&](json::Element x) { return json::DecodeInt64(x, "cluster.id", info.ID); }},
                     {"name",
                      [&](json::Element x) {
                        return json::DecodeString(x, "cluster.name", info.Name);
                      }},
                     {"type",
                      [&](json::Element x) {
                        return json::DecodeString(x, "cluster.type", info.Type);
                      }},
                 });
             if (!cs) return cs;
             cc.Cluster = std::move(info);
             return {};
           }},
          {"tag", [&](json::Element v) { return json::DecodeString(v, "tag", cc.Tag); }},
      });
  if (!s) return Fail(s.error());
  return cc;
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
  auto text = platform::ReadFile(platform::JoinPath(ConfigBaseDir, "common.json"));
  if (!text) return Fail(platform::Wrap("failed to read common config file", text.error()));
  auto cc = ParseCommonConfig(*text);
  if (!cc) return Fail(platform::Wrap("failed to parse common config file", cc.error()));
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
