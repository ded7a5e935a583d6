// The sorted view both file writers render from: 8-byte references into the address list's
// buffer, put in byte order by a radix sort.
#include <algorithm>
#include <functional>

#include "abuseipdb/abuseipdb_internal.h"

namespace abuseipdb {

void TextRefs::Add(std::string_view text) {
  const char* p = text.data();
  std::less<const char*> before;
  uint64_t offset = !before(p, first_.data()) && before(p, first_.data() + first_.size())
                        ? static_cast<uint64_t>(p - first_.data())
                        : first_.size() + static_cast<uint64_t>(p - second_.data());
  refs_.push_back(offset << 8 | text.size());
}

std::string_view TextRefs::text(uint64_t ref) const {
  uint64_t offset = ref >> 8;
  size_t length = ref & 0xff;
  const char* p =
      offset < first_.size() ? first_.data() + offset : second_.data() + (offset - first_.size());
  return std::string_view(p, length);
}

namespace {

// A text's place in the sort: its first 12 characters packed 5 bits each, most significant
// first, by their rank among the characters an address text is made of (0 after its end), so
// keys order like the texts' first 12 bytes; texts longer than that compare the rest.
struct Keyed {
  uint64_t key;
  uint64_t ref;
};

constexpr size_t kKeyChars = 12;

constexpr std::array<uint8_t, 256> kRank = [] {
  std::array<uint8_t, 256> rank{};
  const char order[] = ".0123456789:ABCDEFabcdef";
  for (size_t i = 0; order[i] != '\0'; ++i)
    rank[static_cast<unsigned char>(order[i])] = static_cast<uint8_t>(i + 1);
  return rank;
}();

uint64_t sortKey(std::string_view t) {
  uint64_t key = 0;
  for (size_t i = 0; i < kKeyChars; ++i) {
    key = key << 5 | (i < t.size() ? kRank[static_cast<unsigned char>(t[i])] : 0u);
  }
  return key << 4;
}

}  // namespace

// In-place most-significant-digit-first radix sort of the pairs on their keys (American flag
// sort), two characters (10 bits) a level, a comparison sort for small buckets, and a
// comparison of the characters after the key where keys are equal.
template <typename Tail>
static void sortKeyed(Keyed* a, size_t n, int shift, const Tail& tail) {
  auto less = [&](const Keyed& x, const Keyed& y) {
    if (x.key != y.key) return x.key < y.key;
    return tail(x.ref) < tail(y.ref);
  };
  constexpr int kBits = 10;
  constexpr size_t kBuckets = size_t{1} << kBits;
  if (n < 256 || shift < 0) {
    std::sort(a, a + n, less);
    return;
  }
  auto digit = [shift](const Keyed& k) {
    return static_cast<size_t>(k.key >> shift) & (kBuckets - 1);
  };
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
      Keyed v = a[next[b]];
      size_t d = digit(v);
      while (d != b) {
        std::swap(v, a[next[d]++]);
        d = digit(v);
      }
      a[next[b]++] = v;
    }
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    if (count[b] > 1) sortKeyed(a + start[b], count[b], shift - kBits, tail);
  }
}

void TextRefs::SortUnique() {
  std::vector<Keyed> keyed;
  keyed.reserve(refs_.size());
  for (uint64_t ref : refs_) keyed.push_back({sortKey(text(ref)), ref});
  refs_ = {};
  auto tail = [this](uint64_t ref) {
    std::string_view t = text(ref);
    return t.substr(std::min(kKeyChars, t.size()));
  };
  sortKeyed(keyed.data(), keyed.size(), 64 - 10, tail);
  refs_.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i].key == keyed[i - 1].key && tail(keyed[i].ref) == tail(keyed[i - 1].ref)) {
      continue;
    }
    refs_.push_back(keyed[i].ref);
  }
}

TextRefs normalizeBadIps(const AddressList& ips) {
  TextRefs out(ips.storage());
  out.Reserve(ips.size());
  for (std::string_view ip : ips) out.Add(ip);
  out.SortUnique();
  return out;
}

}  // namespace abuseipdb
