// The sorted list both file writers render from. Packed references order like their texts, so
// the dotted-decimal texts (nearly all of a list) are put in byte order by a radix sort of the
// integers alone, never touching a text; the few other texts are sorted by their bytes and
// merged in.
#include <algorithm>
#include <array>
#include <cstring>

#include "abuseipdb/abuseipdb_internal.h"

namespace abuseipdb {
namespace {

constexpr size_t kPackedChars = 15;

// '.' ranks 1, '0'..'9' rank 2..11; 0 marks the end of the text.
uint64_t rank(char c) { return c == '.' ? 1 : static_cast<uint64_t>(c - '0') + 2; }

// The two characters that one byte of a packed reference stands for.
constexpr std::array<std::array<char, 2>, 256> kPairs = [] {
  auto character = [](unsigned r) {
    return r == 0 ? '\0' : r == 1 ? '.' : static_cast<char>('0' + (r - 2));
  };
  std::array<std::array<char, 2>, 256> pairs{};
  for (unsigned b = 0; b < 256; ++b) pairs[b] = {character(b >> 4), character(b & 0xf)};
  return pairs;
}();

// In-place most-significant-digit-first radix sort of packed references (American flag sort),
// three characters (12 bits) a level, a comparison sort for small buckets.
void sortPacked(uint64_t* a, size_t n, int shift) {
  if (n < 64 || shift < 0) {
    std::sort(a, a + n);
    return;
  }
  constexpr int kBits = 12;
  constexpr size_t kBuckets = size_t{1} << kBits;
  auto digit = [shift](uint64_t v) { return static_cast<size_t>(v >> shift) & (kBuckets - 1); };
  size_t count[kBuckets] = {0};
  for (size_t i = 0; i < n; ++i) ++count[digit(a[i])];
  size_t start[kBuckets], next[kBuckets];
  size_t sum = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    start[b] = next[b] = sum;
    sum += count[b];
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    size_t end = start[b] + count[b];
    while (next[b] < end) {
      uint64_t v = a[next[b]];
      size_t d = digit(v);
      while (d != b) {
        std::swap(v, a[next[d]++]);
        d = digit(v);
      }
      a[next[b]++] = v;
    }
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    if (count[b] > 1) sortPacked(a + start[b], count[b], shift - kBits);
  }
}

}  // namespace

TextRefs::TextRefs(AddressList&& list)
    : refs_(std::move(list.entries_)), others_(std::move(list.others_)) {
  list.entries_.clear();
  list.others_.clear();
}

TextRefs::TextRefs(const AddressList& list) : refs_(list.entries_), others_(list.others_) {}

uint64_t TextRefs::Pack(std::string_view dotted) {
  uint64_t ref = 0;
  for (size_t i = 0; i < kPackedChars; ++i) {
    ref = ref << 4 | (i < dotted.size() ? rank(dotted[i]) : 0);
  }
  return ref;
}

std::string_view TextRefs::Text(uint64_t ref, std::string_view others, char (&buf)[16]) {
  if (!Packed(ref)) {
    return others.substr(static_cast<size_t>((ref & ~kOther) >> 8), ref & 0xff);
  }
  if (ref == 0) return {};
  // Each byte of the reference, the first character moved to the top, holds two characters;
  // the characters after the end (rank 0) are written too but lie outside the view.
  uint64_t chars = ref << 4;
  for (size_t i = 0; i < 16; i += 2, chars <<= 8) {
    std::memcpy(buf + i, kPairs[chars >> 56].data(), 2);
  }
  return std::string_view(buf, kPackedChars - static_cast<size_t>(__builtin_ctzll(ref)) / 4);
}

bool TextRefs::before(uint64_t x, uint64_t y) const {
  if (Packed(x) && Packed(y)) return x < y;
  char bx[16], by[16];
  return text(x, bx) < text(y, by);
}

void TextRefs::SortUnique() {
  auto mid = std::partition(refs_.begin(), refs_.end(), Packed);
  sortPacked(refs_.data(), static_cast<size_t>(mid - refs_.begin()),
             4 * static_cast<int>(kPackedChars) - 12);
  auto packed_end = std::unique(refs_.begin(), mid);
  auto less = [this](uint64_t x, uint64_t y) { return before(x, y); };
  auto same = [this](uint64_t x, uint64_t y) { return !before(x, y) && !before(y, x); };
  std::sort(mid, refs_.end(), less);
  auto others_end = std::unique(mid, refs_.end(), same);
  auto packed = packed_end - refs_.begin();
  refs_.erase(std::move(mid, others_end, packed_end), refs_.end());
  // Two sorted runs of distinct texts, and no text is in both: one holds colons, one does not.
  std::inplace_merge(refs_.begin(), refs_.begin() + packed, refs_.end(), less);
}

void TextRefs::ToDotted() {
  if (std::all_of(refs_.begin(), refs_.end(), Packed)) return;
  // The dotted forms of the other texts go behind the packed ones, which stay in order.
  std::vector<uint64_t> dotted;
  auto out = refs_.begin();
  for (uint64_t ref : refs_) {
    if (Packed(ref)) {
      *out++ = ref;
      continue;
    }
    char buf[16];
    std::array<uint8_t, 4> v4{};
    ipv4Address(text(ref, buf), v4);
    char* p = buf;
    for (uint8_t field : v4) {
      if (p != buf) *p++ = '.';
      if (field >= 100) *p++ = static_cast<char>('0' + field / 100);
      if (field >= 10) *p++ = static_cast<char>('0' + field / 10 % 10);
      *p++ = static_cast<char>('0' + field % 10);
    }
    dotted.push_back(Pack(std::string_view(buf, static_cast<size_t>(p - buf))));
  }
  size_t packed = static_cast<size_t>(out - refs_.begin());
  std::sort(dotted.begin(), dotted.end());
  refs_.resize(packed);
  refs_.insert(refs_.end(), dotted.begin(), std::unique(dotted.begin(), dotted.end()));
  auto mid = refs_.begin() + static_cast<std::ptrdiff_t>(packed);
  std::inplace_merge(refs_.begin(), mid, refs_.end());
  refs_.erase(std::unique(refs_.begin(), refs_.end()), refs_.end());
  others_.clear();
}

TextRefs normalizeBadIps(const AddressList& ips) {
  TextRefs out(ips);
  out.SortUnique();
  return out;
}

TextRefs normalizeBadIps(AddressList&& ips) {
  TextRefs out(std::move(ips));
  out.SortUnique();
  return out;
}

}  // namespace abuseipdb
