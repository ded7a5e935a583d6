// The list of kept address texts. One pass over the body: each piece between commas is trimmed
// and tested, a kept dotted-decimal text packed into its 8-byte entry, any other kept text
// copied to the side buffer. The body is freed when the parse returns, so the list costs about
// 8 bytes an entry instead of the body's 14.
#include <cstring>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/abuseipdb_internal.h"
#include "platform/base/strings.h"

namespace abuseipdb {

std::string_view AddressList::Iterator::operator*() const {
  return TextRefs::Text(list_->entries_[index_], list_->others_, text_);
}

// cppcheck-suppress passedByValue ; consumed: freed when the parse returns
AddressList ParseBlocklistResponse(std::string body) {
  AddressList list;
  const char* base = body.data();
  size_t size = body.size();
  // A kept text has at least 7 characters ("0.0.0.0") and a comma after it unless it is the
  // last, so this is enough; the part never written is never touched either.
  list.entries_.reserve((size + 1) / 8);
  size_t start = 0;
  std::array<uint8_t, 4> ignored;
  while (true) {
    const void* comma = std::memchr(base + start, ',', size - start);
    size_t stop = comma ? static_cast<size_t>(static_cast<const char*>(comma) - base) : size;
    std::string_view piece =
        platform::TrimUnicodeSpace(std::string_view(base + start, stop - start));
    if (!piece.empty() && ipv4Address(piece, ignored)) {
      if (piece.find(':') == std::string_view::npos) {
        list.entries_.push_back(TextRefs::Pack(piece));
      } else {
        list.entries_.push_back(TextRefs::Other(list.others_.size(), piece.size()));
        list.others_.append(piece);
      }
    }
    if (!comma) break;
    start = stop + 1;
  }
  return list;
}

}  // namespace abuseipdb
