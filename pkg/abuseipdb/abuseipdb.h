// The bad-IP blocklist: download from the platform API (fetch.cpp), parsing into the IPv4
// address texts it holds (address_list.cpp, address.cpp), the nftables ruleset file
// (nft_ruleset.cpp, written through the Env's change-only writer) and its loading with nft
// (nft_apply.cpp). The nginx side is nginx.h, the firewall's read-back nft_kernel.h, the whole pass
// run.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace abuseipdb {

// The address texts kept from one response, in response order, duplicates included, each as
// the API wrote it (white space around it removed). Stored compactly, since a list holds up to
// millions of entries: 8 bytes an entry, a dotted-decimal text packed whole into them, any other
// text (the IPv4-mapped IPv6 forms) referred to in a side buffer.
class AddressList {
 public:
  // Yields each text as a view that stays valid until the iterator is advanced or destroyed
  // (a packed text is spelled out into the iterator itself).
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const;
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    friend class AddressList;
    Iterator(const AddressList* list, size_t index) : list_(list), index_(index) {}
    const AddressList* list_ = nullptr;
    size_t index_ = 0;
    mutable char text_[16] = {};
  };

  AddressList() = default;
  AddressList(AddressList&&) = default;
  AddressList& operator=(AddressList&&) = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, entries_.size()); }

 private:
  friend AddressList ParseBlocklistResponse(std::string body);
  friend class TextRefs;
  std::vector<uint64_t> entries_;  // one reference per entry, see TextRefs
  std::string others_;             // the texts that are not dotted-decimal, back to back
};

// Downloads the list: GET of "<BaseUrl>/v2/ip-block-list/list-ips/" (the base URL taken text
// for text). Gives the whole body of a 200 response. Fails with the HTTP client's error when no
// response arrives or the body cannot be read, and with
// "fetching blocklist: unexpected status <code reason>: <first 512 body bytes, trimmed>" for
// any other status.
platform::Result<std::string> FetchBlocklist(const quarl::Config& config, platform::env::Env& env);

// Cuts the body at every comma, trims each piece and keeps those that are a dotted-decimal
// IPv4 address or an IPv4-mapped IPv6 address, as written, in body order. Never fails. Takes
// the body by value and frees it before it returns.
AddressList ParseBlocklistResponse(std::string body);

// Renders the nftables ruleset for the list (each IPv4-mapped text as the dotted-decimal
// address it stands for, sorted, each text once) and writes it to
// ListFilePath through env.WriteFileIfChanged when its content changed. Gives whether the file
// was replaced; false on error.
platform::Result<bool> CreateBlocklistFileOnDisk(const quarl::Config& config,
                                                 const AddressList& ips, platform::env::Env& env);

// Loads the ruleset file with "nft -f PATH". Fails with "nft -f PATH: CAUSE\nOUTPUT".
platform::Status ApplyBlocklist(const quarl::Config& config, platform::env::Env& env);

}  // namespace abuseipdb
