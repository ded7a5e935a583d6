// The list of kept address texts. The body is parsed in place: each kept text is moved to the
// front of the body's own buffer, texts joined by '\n', so a list of a million entries costs no
// more than the body itself.
#include <cstring>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/abuseipdb_internal.h"
#include "platform/base/strings.h"

namespace abuseipdb {

AddressList::Iterator& AddressList::Iterator::operator++() {
  const char* next = current_.data() + current_.size();
  if (next == end_) {
    current_ = std::string_view(end_, end_);
    return *this;
  }
  ++next;  // the '\n' between entries
  const void* nl = std::memchr(next, '\n', static_cast<size_t>(end_ - next));
  const char* stop = nl ? static_cast<const char*>(nl) : end_;
  current_ = std::string_view(next, static_cast<size_t>(stop - next));
  return *this;
}

AddressList::Iterator AddressList::begin() const {
  const char* end = texts_.data() + texts_.size();
  if (count_ == 0) return Iterator(std::string_view(end, end), end);
  size_t nl = texts_.find('\n');
  return Iterator(std::string_view(texts_).substr(0, nl), end);
}

AddressList::Iterator AddressList::end() const {
  const char* end = texts_.data() + texts_.size();
  return Iterator(std::string_view(end, end), end);
}

AddressList ParseBlocklistResponse(std::string body) {
  AddressList list;
  char* base = body.data();
  size_t size = body.size();
  size_t write = 0;  // never passes the start of the piece being read
  size_t start = 0;
  std::array<uint8_t, 4> ignored;
  while (true) {
    const void* comma = std::memchr(base + start, ',', size - start);
    size_t stop = comma ? static_cast<size_t>(static_cast<const char*>(comma) - base) : size;
    std::string_view piece =
        platform::TrimUnicodeSpace(std::string_view(base + start, stop - start));
    if (!piece.empty() && ipv4Address(piece, ignored)) {
      // Every earlier piece ended at a comma, which pays for the '\n' written in its place.
      if (list.count_ > 0) base[write++] = '\n';
      std::memmove(base + write, piece.data(), piece.size());
      write += piece.size();
      ++list.count_;
    }
    if (!comma) break;
    start = stop + 1;
  }
  body.resize(write);
  list.texts_ = std::move(body);
  return list;
}

}  // namespace abuseipdb
