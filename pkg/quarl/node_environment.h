// The node's own description, kept by the platform in the configuration directory:
// common.json (the node's common settings) and roles.json (the roles the node plays).
// Read afresh at every call; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace quarl {

struct ClusterInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Type;
};

struct CommonConfig {
  bool AlertingEnabled = false;
  bool DedicatedHardware = false;
  std::optional<ClusterInfo> Cluster;  // present when the node belongs to a cluster
  std::string Tag;
};

// Decodes the text of common.json (exposed for tests and fuzzing). Errors carry the JSON
// reader's description of the fault.
platform::Result<CommonConfig> ParseCommonConfig(std::string_view text);
// Decodes the text of roles.json.
platform::Result<std::vector<std::string>> ParseRoles(std::string_view text);

struct NodeEnvironment {
  std::string ConfigBaseDir;  // the directory holding common.json and roles.json

  // Reads common.json. Errors: "failed to read common config file: ..." and
  // "failed to parse common config file: ...". Thread-safe.
  platform::Result<CommonConfig> GetCommonConfig() const;

  // Reads roles.json. Errors: "failed to read roles file: ..." and
  // "failed to parse roles file: ...".
  platform::Result<std::vector<std::string>> GetRoles() const;

  // Whether roles.json lists `role` (compared byte for byte). Errors: those of GetRoles,
  // unchanged.
  platform::Result<bool> HasRole(const std::string& role) const;
};

}  // namespace quarl
