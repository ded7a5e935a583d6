// The bad-IP blocklist: download from the platform API (fetch.cpp), parsing into the IPv4
// address texts it holds (address_list.cpp, address.cpp), the nftables ruleset file
// (nft_ruleset.cpp, written by write_file.cpp) and its loading with nft (nft_apply.cpp).
// The nginx side is nginx.h, the firewall's read-back nft_kernel.h, the whole pass run.h.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace abuseipdb {

// The address texts kept from one response, in response order, duplicates included, each as
// the API wrote it (white space around it removed). Stored compactly in one buffer, since a
// list holds up to millions of entries.
class AddressList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return current_.data() == o.current_.data(); }

   private:
    friend class AddressList;
    Iterator(std::string_view current, const char* end) : current_(current), end_(end) {}
    std::string_view current_;  // data() == end_ at the end
    const char* end_ = nullptr;
  };

  AddressList() = default;
  AddressList(AddressList&&) = default;
  AddressList& operator=(AddressList&&) = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Iterator begin() const;
  Iterator end() const;
  // The buffer that every entry's text lies in.
  std::string_view storage() const { return texts_; }

 private:
  friend AddressList ParseBlocklistResponse(std::string body);
  std::string texts_;  // the entries joined by '\n' (a byte no kept entry holds)
  size_t count_ = 0;
};

// Downloads the list: GET of "<BaseUrl>/v2/ip-block-list/list-ips/" (the base URL taken text
// for text). Gives the whole body of a 200 response. Fails with the HTTP client's error when no
// response arrives or the body cannot be read, and with
// "fetching blocklist: unexpected status <code reason>: <first 512 body bytes, trimmed>" for
// any other status.
platform::Result<std::string> FetchBlocklist(const quarl::Config& config, platform::Env& env);

// Cuts the body at every comma, trims each piece and keeps those that are a dotted-decimal
// IPv4 address or an IPv4-mapped IPv6 address, as written, in body order. Never fails. Takes
// the body by value and reuses its buffer.
AddressList ParseBlocklistResponse(std::string body);

// Renders the nftables ruleset for the list (sorted, each text once) and writes it to
// ListFilePath when its content changed. Gives whether the file was replaced; false on error.
platform::Result<bool> CreateBlocklistFileOnDisk(const quarl::Config& config,
                                                 const AddressList& ips);

// Loads the ruleset file with "nft -f PATH". Fails with "nft -f PATH: CAUSE\nOUTPUT".
platform::Status ApplyBlocklist(const quarl::Config& config, platform::Env& env);

}  // namespace abuseipdb
