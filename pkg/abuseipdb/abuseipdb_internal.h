// Helpers shared by the files of the abuseipdb package, declared here for its tests too.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "abuseipdb/abuseipdb.h"
#include "platform/base/error.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace abuseipdb {

// The address test: true when the whole text is dotted-decimal IPv4 (no leading zeros) or an
// RFC 4291 IPv6 text, without zone, whose value is IPv4-mapped. Stores the IPv4 address.
bool ipv4Address(std::string_view text, std::array<uint8_t, 4>& out);

// A list of address texts, 8 bytes each. A dotted-decimal text (at most 15 characters of
// digits and dots) is packed whole into its reference, 4 bits a character ranked
// end < '.' < '0'..'9', the first character highest: packed references order like their texts'
// bytes, and are equal exactly when the texts are, so they sort and compare as plain integers.
// Any other text (an IPv4-mapped IPv6 form, at most 255 bytes) is referred to by offset and
// length in a buffer the list owns, with the top bit set.
class TextRefs {
 public:
  TextRefs() = default;
  // The entries of `list`, in its order: taken over without a copy, or copied.
  explicit TextRefs(AddressList&& list);
  explicit TextRefs(const AddressList& list);

  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  // The text at i, spelled out into `buf` when it is packed (then valid while `buf` is).
  std::string_view At(size_t i, char (&buf)[16]) const { return text(refs_[i], buf); }
  std::string operator[](size_t i) const {
    char buf[16];
    return std::string(At(i, buf));
  }

  // Sorts the texts by their bytes as unsigned values (a prefix first) and drops repeats.
  void SortUnique();
  // Replaces each text that is not dotted-decimal by the dotted-decimal form of the IPv4
  // address it stands for, then sorts again and drops repeats. Call on a sorted list.
  void ToDotted();

  // The packed reference of a dotted-decimal text: at most 15 characters, digits and dots.
  static uint64_t Pack(std::string_view dotted);
  // The reference of a text at `offset` in the side buffer.
  static uint64_t Other(size_t offset, size_t length) {
    return kOther | static_cast<uint64_t>(offset) << 8 | length;
  }
  static bool Packed(uint64_t ref) { return (ref & kOther) == 0; }
  // The text a reference stands for; a packed one is spelled out into `buf`.
  static std::string_view Text(uint64_t ref, std::string_view others, char (&buf)[16]);

 private:
  static constexpr uint64_t kOther = uint64_t{1} << 63;
  std::string_view text(uint64_t ref, char (&buf)[16]) const { return Text(ref, others_, buf); }
  // Whether the text of x sorts before that of y.
  bool before(uint64_t x, uint64_t y) const;

  std::vector<uint64_t> refs_;
  std::string others_;  // the texts of the references with the top bit set
};

// The list sorted by unsigned bytes, each distinct text once: of a copy of `ips`, or of its
// own entries, which it takes over.
TextRefs normalizeBadIps(const AddressList& ips);
TextRefs normalizeBadIps(AddressList&& ips);

// The two file writers over a normalised list in its dotted-decimal forms (normalizeBadIps,
// then TextRefs::ToDotted, which the caller applies), each through env.WriteFileIfChanged.
// Same results as CreateBlocklistFileOnDisk and CreateNginxBlocklistFileOnDisk.
platform::Result<bool> writeRulesetFile(const quarl::Config& config, const TextRefs& dotted,
                                        platform::env::Env& env);
platform::Result<bool> writeNginxFile(const quarl::Config& config, const TextRefs& dotted,
                                      platform::env::Env& env);

// Whether one rule's "expr" (JSON text) both matches the set and drops.
bool ruleDropsSet(std::string_view expr_json, std::string_view set_name);
bool ruleDropsSet(simdjson::dom::element expr, std::string_view set_name);

// Whether one match statement's object refers to the set.
bool matchReferencesSet(simdjson::dom::object match, std::string_view set_name);

// Whether the JSON listing of the blocklist chain ("nft -j list chain ...") shows the chain on
// the input hook with a rule that matches the set and drops; false for any listing that cannot
// be read as one.
bool listingEnforces(std::string_view listing, std::string_view set_name);

}  // namespace abuseipdb
