// The nginx side of the blocklist: the geo map file that sets $ip_in_blocklist, and the test
// and reload of nginx.
#pragma once

#include "abuseipdb/abuseipdb.h"
#include "platform/base/error.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace abuseipdb {

// Renders the geo map for the list and writes it to NginxBlocklistPath through
// env.WriteFileIfChanged when its content changed. IPv4-mapped IPv6 texts are written in their
// dotted-decimal form, since nginx matches an IPv4 client only against IPv4 entries; then the texts
// are sorted and each kept once. Gives whether the file was replaced; false on error.
platform::Result<bool> CreateNginxBlocklistFileOnDisk(const quarl::Config& config,
                                                      const AddressList& ips,
                                                      platform::env::Env& env);

// Runs "nginx -t", then "nginx -s reload". Fails with "nginx -t: CAUSE\nOUTPUT" (and then does
// not reload) or "nginx -s reload: CAUSE\nOUTPUT".
platform::Status ReloadNginx(platform::env::Env& env);

// True when "nginx" is found on the search path.
bool NginxInstalled(platform::env::Env& env);

}  // namespace abuseipdb
