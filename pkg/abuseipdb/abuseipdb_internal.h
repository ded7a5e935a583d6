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

namespace abuseipdb {

// The address test: true when the whole text is dotted-decimal IPv4 (no leading zeros) or an
// RFC 4291 IPv6 text, without zone, whose value is IPv4-mapped. Stores the IPv4 address.
bool ipv4Address(std::string_view text, std::array<uint8_t, 4>& out);

// A list of address texts (at most 255 bytes each, made of hexadecimal digits, dots and
// colons alone) held as 8-byte references into one or two
// buffers that the caller keeps alive: the address list's own, and optionally one more for
// texts the caller spelled out. Offsets past the first buffer's end point into the second.
class TextRefs {
 public:
  explicit TextRefs(std::string_view first, std::string_view second = {})
      : first_(first), second_(second) {}

  // Adds a text that lies within one of the two buffers.
  void Add(std::string_view text);
  void Reserve(size_t n) { refs_.reserve(n); }
  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  std::string_view operator[](size_t i) const { return text(refs_[i]); }
  // The text at i, asking the processor to fetch one further on: the sorted texts lie in
  // the buffer in no order, and rendering reads them one after the other.
  std::string_view Next(size_t i) const {
    constexpr size_t kAhead = 16;
    if (i + kAhead < refs_.size()) __builtin_prefetch(text(refs_[i + kAhead]).data());
    return text(refs_[i]);
  }

  // Sorts the texts by their bytes as unsigned values (a prefix first) and drops repeats.
  void SortUnique();

 private:
  std::string_view text(uint64_t ref) const;

  std::string_view first_;
  std::string_view second_;
  std::vector<uint64_t> refs_;  // offset << 8 | length
};

// The list sorted by unsigned bytes, each distinct text once, referring into `ips`.
TextRefs normalizeBadIps(const AddressList& ips);

// Writes `content` to `path` through writeFileAtomic unless the file (links followed) already
// holds exactly these bytes. Gives whether it wrote; false on error.
platform::Result<bool> writeFileIfChanged(const std::string& path, std::string_view content);

// Replaces `path` atomically: a new ".BASE.tmpDIGITS" beside it, written, flushed, set to 0644,
// renamed onto it. On failure the temporary file is removed and `path` is untouched.
platform::Status writeFileAtomic(const std::string& path, std::string_view content);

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
