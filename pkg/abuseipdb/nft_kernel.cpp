// The enforcement test walks nft's JSON listing of the chain: the last chain object decides
// whether the chain is on the input hook, and any one rule must both match the set and drop.
// Decoding follows the suite's JSON rules for records (keys exact, else without regard to
// case; null leaves a field unset; a wrong type fails), while the listing's objects and the
// rule's statements are maps, looked up by exact member name, a repeated member counting once,
// with its last value.
#include "abuseipdb/nft_kernel.h"

#include <optional>
#include <string>
#include <vector>

#include "abuseipdb/abuseipdb_internal.h"
#include "platform/text/json.h"

namespace abuseipdb {
namespace {

namespace json = platform::text::json;
using simdjson::dom::element;
using simdjson::dom::element_type;

// The last value of the member `key` of a map object, if any.
std::optional<element> member(simdjson::dom::object object, std::string_view key) {
  std::optional<element> found;
  for (auto field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// The maps of a JSON list of maps (a null element is an empty map, left out), or nothing when
// the value is not such a list.
std::optional<std::vector<simdjson::dom::object>> maps(element value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<simdjson::dom::object> out;
  simdjson::dom::array list = value.get_array().value_unsafe();
  for (element e : list) {
    if (e.is_object()) {
      out.push_back(e.get_object().value_unsafe());
    } else if (!e.is_null()) {
      return std::nullopt;
    }
  }
  return out;
}

bool isSetNamed(element value, std::string_view set_name) {
  if (!value.is_object()) return false;
  std::optional<element> set = member(value.get_object().value_unsafe(), "set");
  return set && set->is_string() && set->get_string().value_unsafe() == set_name;
}

}  // namespace

bool matchReferencesSet(simdjson::dom::object match, std::string_view set_name) {
  if (auto saddr = member(match, "saddr"); saddr && isSetNamed(*saddr, set_name)) return true;
  std::optional<element> right = member(match, "right");
  if (!right) return false;
  if (right->is_object()) return isSetNamed(*right, set_name);
  if (right->is_string()) {
    std::string_view text = right->get_string().value_unsafe();
    return text.size() == set_name.size() + 1 && text[0] == '@' && text.substr(1) == set_name;
  }
  return false;
}

bool ruleDropsSet(element expr, std::string_view set_name) {
  auto statements = maps(expr);
  if (!statements) return false;
  bool references = false;
  bool drops = false;
  for (simdjson::dom::object object : *statements) {
    if (auto match = member(object, "match"); match && match->is_object()) {
      if (matchReferencesSet(match->get_object().value_unsafe(), set_name)) references = true;
    }
    if (member(object, "drop")) drops = true;
  }
  return references && drops;
}

bool ruleDropsSet(std::string_view expr_json, std::string_view set_name) {
  simdjson::dom::parser parser;
  auto expr = json::Parse(parser, expr_json);
  if (!expr) return false;
  return ruleDropsSet(*expr, set_name);
}

bool listingEnforces(std::string_view listing, std::string_view set_name) {
  simdjson::dom::parser parser;
  auto document = json::Parse(parser, listing);
  if (!document) return false;
  // nftListOutput: {"nftables": [object, ...]}; each object a map (null: an empty one).
  std::optional<element> objects;
  auto decoded = json::DecodeObject(
      *document, "nftListOutput",
      {
          {"nftables",
           [&](element v) -> platform::Status {
             if (!v.is_array())
               return platform::Fail(json::TypeError(v, "nftListOutput.nftables", "array"));
             objects = v;
             return {};
           }},
      });
  if (!decoded || !objects) return false;
  auto list = maps(*objects);
  if (!list) return false;

  bool hooked = false;
  bool drops = false;
  for (simdjson::dom::object object : *list) {
    if (auto chain = member(object, "chain")) {
      std::string hook;
      auto s = json::DecodeObject(
          *chain, "nftChain",
          {
              {"hook", [&](element v) { return json::DecodeString(v, "nftChain.hook", hook); }},
          });
      if (!s) return false;
      hooked = hook == "input";
    }
    if (auto rule = member(object, "rule")) {
      std::optional<element> expr;
      auto s = json::DecodeObject(*rule, "nftRule",
                                  {
                                      {"expr",
                                       [&](element v) -> platform::Status {
                                         expr = v;
                                         return {};
                                       }},
                                  });
      if (!s) return false;
      if (expr && ruleDropsSet(*expr, set_name)) drops = true;
    }
  }
  return hooked && drops;
}

bool RulesetEnforced(const quarl::Config& config, platform::env::Env& env) {
  const auto& settings = config.BadIpBlocklist;
  platform::ProcessOutput run = env.RunCommand(
      platform::Command{
          "nft", {"-j", "list", "chain", "inet", "filter", settings.NftChainName}, {}},
      platform::Capture::kStdout);
  if (!run.status) return false;
  return listingEnforces(run.output, settings.NftFilterName);
}

}  // namespace abuseipdb
