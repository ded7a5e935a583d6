// nft's JSON listing of the blocklist chain, of any content: the judgement never crashes and
// does not change with white space around the document, and a rule's statements judge the
// same from their text as from their parsed value.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "abuseipdb/abuseipdb_internal.h"
#include "quarl/config.h"

namespace ab = abuseipdb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string set = quarl::BadIpBlocklistConfig{}.NftFilterName;

  const bool enforced = ab::listingEnforces(text, set);
  if (ab::listingEnforces(" \n" + std::string(text) + "\t\r\n", set) != enforced) std::abort();

  const bool drops = ab::ruleDropsSet(text, set);
  if (ab::ruleDropsSet("\n" + std::string(text) + " ", set) != drops) std::abort();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (!parser.parse(text).get(root)) {
    if (ab::ruleDropsSet(root, set) != drops) std::abort();
    simdjson::dom::object match;
    if (!root.get_object().get(match)) (void)ab::matchReferencesSet(match, set);
  } else if (drops) {
    std::abort();
  }
  return 0;
}
