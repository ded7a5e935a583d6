/*
 * Pins the address rules of ipv4Address and the splitting of ParseBlocklistResponse with tables of
 * texts and bodies, then feeds random and very large bodies to show that only address texts ever
 * reach the list. Kept texts are dotted-decimal IPv4 or an IPv6 text whose first 96 bits are the
 * IPv4-mapped prefix; the list holds them as written, in body order, duplicates included.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/abuseipdb_internal.h"

namespace abuseipdb {
namespace {

// Copies each entry's text into an owned string through the list's iterator, so whole lists, order
// included, can be compared with EXPECT_EQ.
std::vector<std::string> texts(const AddressList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(AddressTest, KeptAndDropped) {
  // Every kept form is the mapped prefix 0:0:0:0:0:ffff plus 32 bits: the last 32 bits dotted or
  // as two hex groups, in either letter case, with padded groups, or with a '::' standing for one
  // or more zero groups.
  const char* kept[] = {"192.0.2.1",
                        "0.0.0.0",
                        "255.255.255.255",
                        "10.0.0.1",
                        "::ffff:192.0.2.1",
                        "::FFFF:C000:201",
                        "0:0:0:0:0:ffff:192.0.2.1",
                        "::ffff:c000:0201",
                        "0000:0000:0000:0000:0000:ffff:c000:0201",
                        "0::ffff:192.0.2.1",
                        "0:0:0:0::ffff:1.2.3.4",
                        "::ffff:0.0.0.0",
                        "::ffff:0:0"};
  for (const char* text : kept) {
    std::array<uint8_t, 4> v4{};
    EXPECT_TRUE(ipv4Address(text, v4)) << text;
  }
  const char* dropped[] = {"",
                           "010.0.0.1",
                           "192.0.2",
                           "192.0.2.256",
                           "192.0.2.0/24",
                           "192.0.2.1:80",
                           "2001:db8::1",
                           "::192.0.2.1",
                           "::ffff:192.0.2.1%eth0",
                           "::ffff:192.0.2.1%",
                           "0x7f.0.0.1",
                           "192.0 .2.1",
                           "192.0.2.1.",
                           ".192.0.2.1",
                           "192.0.2.1.5",
                           "1.2.3.04",
                           "1.2.3.00",
                           "+1.2.3.4",
                           "1.2.3.-4",
                           "1234.1.1.1",
                           "::ffff:010.0.0.1",
                           "::ffff:192.0.2",
                           "::",
                           "::1",
                           "::ffff",
                           "::ffff:",
                           ":::ffff:1.2.3.4",
                           "::ffff::1.2.3.4",
                           "::ffff:1.2.3.4::",
                           "0:0:0:0:0:ffff:1.2.3.4:0",
                           "0:0:0:0:0:0:ffff:1.2.3.4",
                           "0:0:0:0:0::ffff:1.2.3.4",
                           "00000::ffff:1.2.3.4",
                           "::fffff:1.2.3.4",
                           "::ffff:12345",
                           "::ffff:1.2.3.4.5",
                           "ffff::1.2.3.4",
                           "::ffff:1.2.3.4 ",
                           ":ffff:1.2.3.4",
                           "::ffff:1.2.3.4/128",
                           "::ffff:g.2.3.4",
                           "0:0:0:0:0:ffff:c000:201:1",
                           "::ffff:c000",
                           "0:0:0:0:0:ffff:c000",
                           "::ffff:1.2.3.4x",
                           "::ffff:c000:201:",
                           "[::ffff:1.2.3.4]",
                           "\302\2401.2.3.4",
                           "1.2.3.4\n5"};
  for (const char* text : dropped) {
    std::array<uint8_t, 4> v4{};
    // The brackets make empty texts and texts with end spaces visible in a failure message.
    EXPECT_FALSE(ipv4Address(text, v4)) << "[" << text << "]";
  }
  std::array<uint8_t, 4> v4{};
  ASSERT_TRUE(ipv4Address("::FFFF:C000:201", v4));
  EXPECT_EQ(v4, (std::array<uint8_t, 4>{192, 0, 2, 1}));
}

TEST(ParseBlocklistResponseTest, Bodies) {
  // Only commas split a body; a newline, semicolon or space inside a piece makes the whole piece
  // fail, while white space around a piece is trimmed first. Mapped texts come out as written, not
  // as dotted decimal.
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"192.0.2.1, 192.0.2.2,192.0.2.1", {"192.0.2.1", "192.0.2.2", "192.0.2.1"}},
      {"", {}},
      {",, ,\t,\n,", {}},
      {" \t\r\n192.0.2.7 \r\n\t", {"192.0.2.7"}},
      {"192.0.2.1\n192.0.2.2", {}},
      {"192.0.2.1;192.0.2.2", {}},
      {"192.0.2.1 192.0.2.2", {}},
      {"\xC2\xA0"
       "192.0.2.1"
       "\xC2\x85",
       {"192.0.2.1"}},
      {"\xE3\x80\x80\xE2\x80\xA8"
       "192.0.2.1\v\f",
       {"192.0.2.1"}},
      {"\xEF\xBB\xBF"
       "192.0.2.1",
       {}},  // a byte-order mark is no white space
      {"192.0.2.1\xC2", {}},
      {"010.0.0.1,192.0.2,192.0.2.256,192.0.2.0/24,192.0.2.1:80,2001:db8::1,::192.0.2.1,"
       "::ffff:192.0.2.1%eth0,0x7f.0.0.1,192.0. 2.1",
       {}},
      {"::ffff:192.0.2.1, ::FFFF:C000:201 ,0:0:0:0:0:ffff:192.0.2.1",
       {"::ffff:192.0.2.1", "::FFFF:C000:201", "0:0:0:0:0:ffff:192.0.2.1"}},
      {"2001:db8::1,198.51.100.7", {"198.51.100.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    AddressList list = ParseBlocklistResponse(c.body);
    EXPECT_EQ(texts(list), c.want);
    // size and empty must agree with what iteration yields.
    EXPECT_EQ(list.size(), c.want.size());
    EXPECT_EQ(list.empty(), c.want.empty());
  }
}

// Hostile bodies: whatever comes in, only address texts come out, and nothing crashes.
TEST(ParseBlocklistResponseTest, HostileBodies) {
  // A fixed seed makes every round repeat exactly, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789abcdefABCDEF.:%/ ,\t\n-x[]";
  // A kept text must be non-empty, hold only hex digits, dots and colons, and pass ipv4Address
  // again, so nothing around it survived trimming.
  auto check = [](const AddressList& list) {
    for (std::string_view text : list) {
      ASSERT_FALSE(text.empty());
      ASSERT_EQ(text.find_first_not_of("0123456789abcdefABCDEF.:"), std::string_view::npos) << text;
      std::array<uint8_t, 4> v4{};
      ASSERT_TRUE(ipv4Address(text, v4)) << text;
    }
  };
  // 2000 rounds of bodies from 0 to 199 bytes long, alternating between raw bytes and characters
  // close to address syntax.
  for (int round = 0; round < 2000; ++round) {
    std::string body(rng() % 200, '\0');
    bool raw = round % 2 == 0;  // random bytes, or random near-address characters
    for (char& c : body) {
      c = raw ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    check(ParseBlocklistResponse(body));
  }
  // A huge entry and a huge run of separators.
  std::string huge(4 << 20, '1');
  // One 4 MiB piece of digits, one kept address, a 1 MiB piece of colons that goes to the IPv6
  // parser and fails, then a 1 MiB run of commas that gives only empty pieces.
  check(ParseBlocklistResponse(huge + ",192.0.2.1," + std::string(1 << 20, ':') + "," +
                               std::string(1 << 20, ',')));
  // Of the huge piece and the address, only the address is kept.
  EXPECT_EQ(ParseBlocklistResponse(huge + ",192.0.2.1").size(), 1u);
}

}  // namespace
}  // namespace abuseipdb
