// The two checks past the node-age test, apart so that tests can run them on any node.
#pragma once

#include "offsitebackup/check.h"

namespace offsitebackup::internal {

// CheckFilesystem without the node-age test: always runs duply.
FilesystemResult JudgeDuply(platform::Env& env);

// CheckMysql without the node-age test: reads roles.json first.
platform::Result<bool> JudgeMysql(const quarl::Config& config, platform::Env& env);

}  // namespace offsitebackup::internal
