#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/abuseipdb_internal.h"

namespace abuseipdb {
namespace {

std::vector<std::string> texts(const AddressList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

std::vector<std::string> texts(const TextRefs& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

TEST(NormalizeBadIpsTest, SortsByBytesAndDropsRepeats) {
  AddressList list = ParseBlocklistResponse(
      "192.0.2.9,198.51.100.7,::ffff:192.0.2.9,192.0.2.10,192.0.2.9,::FFFF:C000:209,"
      "0:0:0:0:0:ffff:192.0.2.9");
  EXPECT_EQ(texts(normalizeBadIps(list)),
            (std::vector<std::string>{"0:0:0:0:0:ffff:192.0.2.9", "192.0.2.10", "192.0.2.9",
                                      "198.51.100.7", "::FFFF:C000:209", "::ffff:192.0.2.9"}));
  EXPECT_EQ(list.size(), 7u);  // the argument is left as it was
  EXPECT_EQ(texts(list)[4], "192.0.2.9");
  EXPECT_TRUE(normalizeBadIps(ParseBlocklistResponse("")).empty());
}

// The radix sort against a plain byte-order sort: many shared prefixes (deep buckets), long
// texts that agree on their first 12 characters, repeats, and every character address texts use.
TEST(NormalizeBadIpsTest, MatchesPlainSort) {
  std::mt19937 rng(3);
  std::string body;
  std::vector<std::string> all;
  auto hex = [&](unsigned v) {
    std::string h = fmt::format("{:x}", v);
    if (rng() % 2) std::transform(h.begin(), h.end(), h.begin(), ::toupper);
    return h;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string e;
    switch (rng() % 6) {
      case 0:
        e = fmt::format("10.{}.{}.{}", rng() % 3, rng() % 256, rng() % 256);
        break;
      case 1:
        e = fmt::format("{}.{}.{}.{}", rng() % 256, rng() % 256, rng() % 256, rng() % 256);
        break;
      case 2:
        e = fmt::format("0:0:0:0:0:ffff:{}.{}.{}.{}", rng() % 2, rng() % 256, rng() % 4,
                        rng() % 256);
        break;
      case 3:
        e = fmt::format("::{}:{}:{}", rng() % 2 ? "ffff" : "FFFF", hex(rng() % 65536),
                        hex(rng() % 16));
        break;
      case 4:
        e = fmt::format("1.1.1.{}", rng() % 10);
        break;
      default:
        e = all.empty() ? "0.0.0.0" : all[rng() % all.size()];
        break;
    }
    all.push_back(e);
    body += e + ",";
  }
  std::sort(all.begin(), all.end());  // std::string compares bytes as unsigned
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(texts(normalizeBadIps(ParseBlocklistResponse(body))), all);
}

// The geo map's form of a sorted list: each IPv4-mapped text replaced by its dotted-decimal
// address, merged in among the plain ones (which it may repeat), against a plain reference.
TEST(NormalizeBadIpsTest, ToDottedMatchesPlainSort) {
  std::mt19937 rng(5);
  std::string body;
  std::vector<std::string> want;
  for (int i = 0; i < 50000; ++i) {
    unsigned a = rng() % 4, b = rng() % 256, c = rng() % 4, d = rng() % 256;
    std::string dotted = fmt::format("{}.{}.{}.{}", a, b, c, d);
    std::string e;
    switch (rng() % 4) {
      case 0:
        e = "::ffff:" + dotted;
        break;
      case 1:
        e = fmt::format("0:0:0:0:0:FFFF:{:x}:{:x}", a << 8 | b, c << 8 | d);
        break;
      default:
        e = dotted;
        break;
    }
    want.push_back(dotted);
    body += e + ",";
  }
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  TextRefs sorted = normalizeBadIps(ParseBlocklistResponse(body));
  sorted.ToDotted();
  EXPECT_EQ(texts(sorted), want);
}

}  // namespace
}  // namespace abuseipdb
