// The nftables ruleset file: the set of blocked addresses and the chain that drops them.
#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/abuseipdb_internal.h"
#include "platform/text/template.h"

namespace abuseipdb {
namespace {

namespace tt = platform::text;

constexpr char kNftRulesetText[] =
    "table inet filter {\n\tset {{ .FilterName }} {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t}\n"
    "\tchain {{ .ChainName }} {\n\t\ttype filter hook input priority -5; policy accept;\n\t}\n}\n"
    "flush chain inet filter {{ .ChainName }}\n"
    "add rule inet filter {{ .ChainName }} ip saddr @{{ .FilterName }} counter drop\n"
    "flush set inet filter {{ .FilterName }}\n"
    "{{ if .Elements }}\n"
    "add element inet filter {{ .FilterName }} { {{ .Elements }} }\n"
    "{{ end }}\n";
// The text is fixed byte for byte: the rendered file is compared with the one on disk to decide
// whether to load it again, so an accidental edit here would rewrite and reload the ruleset on
// every node, and the recorded renderings in the tests would no longer match.
static_assert(sizeof(kNftRulesetText) - 1 == 417);

// Parsed before main runs; the text is fixed, so a failure is a build fault and stops at once.
// NOLINTNEXTLINE(cert-err58-cpp): an allocation failure before main cannot be handled anyway.
const tt::Template nftRuleset = tt::Template::MustParse("nftRuleset", kNftRulesetText);

}  // namespace

platform::Result<bool> writeRulesetFile(const quarl::Config& config, const TextRefs& dotted,
                                        platform::env::Env& env) {
  const auto& settings = config.BadIpBlocklist;
  char buf[16];  // the text the renderer was last given, copied by it at once
  const tt::Field data[] = {
      {"FilterName", tt::Value::Text(settings.NftFilterName)},
      {"ChainName", tt::Value::Text(settings.NftChainName)},
      {"Elements",
       tt::Value::Joined(tt::Items(dotted.size(), [&](size_t i) { return dotted.At(i, buf); }),
                         ", ")},
  };
  // Rendered piece by piece into the comparison and, when it differs, into the new file.
  return env.WriteFileIfChanged(settings.ListFilePath,
                                [&](const std::function<bool(std::string_view)>& emit) {
                                  return nftRuleset.Stream(data, emit);
                                });
}

platform::Result<bool> CreateBlocklistFileOnDisk(const quarl::Config& config,
                                                 const AddressList& ips, platform::env::Env& env) {
  // nft reads most IPv6 spellings of an IPv4-mapped address in an ipv4_addr set as a syntax
  // error and then refuses the whole file, so such a text is written as the dotted-decimal
  // address it stands for, as in the geo map.
  TextRefs texts = normalizeBadIps(ips);
  texts.ToDotted();
  return writeRulesetFile(config, texts, env);
}

}  // namespace abuseipdb
