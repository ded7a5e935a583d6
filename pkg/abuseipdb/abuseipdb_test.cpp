#include "abuseipdb/abuseipdb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abuseipdb/abuseipdb_internal.h"
#include "abuseipdb/nginx.h"
#include "platform/base/file.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/http_client_testing.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/testdata.h"
#include "platform/testing/unprivileged_testing.h"

namespace abuseipdb {
namespace {

namespace fs = std::filesystem;

std::string testdata(std::string_view name) {
  return platform::testing::Testdata("abuseipdb", name);
}

// The file's content, or "" when it cannot be read.
std::string readFile(const std::string& path) { return platform::ReadFile(path).value_or(""); }

std::vector<std::string> texts(const AddressList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

std::vector<std::string> texts(const TextRefs& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

TEST(AddressTest, KeptAndDropped) {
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
    EXPECT_FALSE(ipv4Address(text, v4)) << "[" << text << "]";
  }
  std::array<uint8_t, 4> v4{};
  ASSERT_TRUE(ipv4Address("::FFFF:C000:201", v4));
  EXPECT_EQ(v4, (std::array<uint8_t, 4>{192, 0, 2, 1}));
}

TEST(ParseBlocklistResponseTest, Bodies) {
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
    EXPECT_EQ(list.size(), c.want.size());
    EXPECT_EQ(list.empty(), c.want.empty());
  }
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

// Hostile bodies: whatever comes in, only address texts come out, and nothing crashes.
TEST(ParseBlocklistResponseTest, HostileBodies) {
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789abcdefABCDEF.:%/ ,\t\n-x[]";
  auto check = [](const AddressList& list) {
    for (std::string_view text : list) {
      ASSERT_FALSE(text.empty());
      ASSERT_EQ(text.find_first_not_of("0123456789abcdefABCDEF.:"), std::string_view::npos) << text;
      std::array<uint8_t, 4> v4{};
      ASSERT_TRUE(ipv4Address(text, v4)) << text;
    }
  };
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
  check(ParseBlocklistResponse(huge + ",192.0.2.1," + std::string(1 << 20, ':') + "," +
                               std::string(1 << 20, ',')));
  EXPECT_EQ(ParseBlocklistResponse(huge + ",192.0.2.1").size(), 1u);
}

using platform::http::testing::Gzip;
using platform::http::testing::kTunnelEstablished;
using platform::http::testing::ProxyEnvironment;
using platform::http::testing::Reply;
using platform::http::testing::TestServer;

quarl::Config configFor(const std::string& base_url) {
  quarl::Config config;
  config.QuorvaneApi.BaseUrl = base_url;
  return config;
}

// The download through the real HTTP client.
platform::Result<std::string> fetch(const quarl::Config& config) {
  platform::testing::FakeEnv env;
  return FetchBlocklist(config, env);
}

TEST(FetchBlocklistTest, Success) {
  TestServer server([](const std::string&) { return Reply("200 OK", "192.0.2.1,192.0.2.2"); });
  auto body = fetch(configFor(server.url()));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "192.0.2.1,192.0.2.2");
  // Only what the client adds by default: Host, its own User-Agent, Accept-Encoding gzip.
  std::string head = server.requests().at(0);
  EXPECT_TRUE(head.starts_with("GET /v2/ip-block-list/list-ips/ HTTP/1.1\r\n")) << head;
  std::vector<std::string> names;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line != "\r") names.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"})) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: libcurl/"), std::string::npos);
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
}

TEST(FetchBlocklistTest, BaseUrlIsTakenTextForText) {
  TestServer server([](const std::string&) { return Reply("200 OK", ""); });
  auto body = fetch(configFor(server.url() + "/"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "");  // an empty 200 body is no error
  EXPECT_TRUE(server.requests().at(0).starts_with("GET //v2/ip-block-list/list-ips/ HTTP/1.1"));
}

TEST(FetchBlocklistTest, GzipBodyIsDecoded) {
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += "192.0.2." + std::to_string(i % 256) + ",";
  TestServer server([&](const std::string&) {
    return Reply("200 OK", Gzip(plain), "Content-Encoding: gzip\r\n");
  });
  auto body = fetch(configFor(server.url()));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, plain);
}

TEST(FetchBlocklistTest, StatusOtherThan200) {
  std::string long_body = "  \n" + std::string(509, 'e') + "\nrest-" + std::string(1500, 'r');
  struct Case {
    std::string status;
    std::string body;
    std::string want;
  } cases[] = {
      {"503 Service Unavailable", long_body,
       "fetching blocklist: unexpected status 503 Service Unavailable: " + std::string(509, 'e')},
      {"204 No Content", "", "fetching blocklist: unexpected status 204 No Content: "},
      {"404 Not Found", "\t not here \n  see\n",
       "fetching blocklist: unexpected status 404 Not Found: not here \n  see"},
      {"201 Created", "x", "fetching blocklist: unexpected status 201 Created: x"},
      {"302 Found", "moved", "fetching blocklist: unexpected status 302 Found: moved"},
      {"500 Broken Here", "", "fetching blocklist: unexpected status 500 Broken Here: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](const std::string&) { return Reply(c.status, c.body); });
    auto body = fetch(configFor(server.url()));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), c.want);
  }
}

TEST(FetchBlocklistTest, BrokenBodyOf200IsAnError) {
  TestServer server([](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n192.0.2.1,";
  });
  auto body = fetch(configFor(server.url()));
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find(server.url()), std::string::npos) << body.error().message();
}

TEST(FetchBlocklistTest, Redirects) {
  // Nine redirects are followed; the tenth redirect response ends the request.
  for (int redirects : {9, 10}) {
    SCOPED_TRACE(redirects);
    std::atomic<int> served{0};
    TestServer server([&](const std::string&) {
      if (served++ < redirects) return Reply("302 Found", "", "Location: /next\r\n");
      return Reply("200 OK", "192.0.2.1");
    });
    auto body = fetch(configFor(server.url()));
    EXPECT_EQ(body.has_value(), redirects == 9) << (body ? *body : body.error().message());
  }
}

TEST(FetchBlocklistTest, NoCookiesAcrossRedirects) {
  std::atomic<int> served{0};
  TestServer server([&](const std::string&) {
    if (served++ == 0) return Reply("302 Found", "", "Location: /next\r\nSet-Cookie: s=1\r\n");
    return Reply("200 OK", "192.0.2.1");
  });
  ASSERT_TRUE(fetch(configFor(server.url())));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /next HTTP/1.1\r\n")) << requests[1];
  EXPECT_EQ(requests[1].find("Cookie"), std::string::npos) << requests[1];
}

// The usual proxy variables apply: the request goes to the proxy with the whole URL.
TEST(FetchBlocklistTest, ProxyFromEnvironment) {
  TestServer proxy([](const std::string&) { return Reply("200 OK", "192.0.2.1"); });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto body = fetch(configFor("http://api.example.invalid"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "192.0.2.1");
  EXPECT_TRUE(proxy.requests().at(0).starts_with(
      "GET http://api.example.invalid/v2/ip-block-list/list-ips/ HTTP/1.1\r\n"))
      << proxy.requests().at(0);
}

// Through an https proxy, the proxy's answer to the tunnel request is not the list: each of
// these is the client's error, so the run writes nothing.
TEST(FetchBlocklistTest, FailedTunnelIsNoResponse) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"established, then closed", kTunnelEstablished},
      {"established, then garbage", std::string(kTunnelEstablished) + "192.0.2.1,192.0.2.2"},
      {"refused", Reply("407 Proxy Authentication Required", "192.0.2.1")},
  };
  const std::string base = "https://api.example.invalid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer proxy([&](const std::string&) { return c.answer; });
    ProxyEnvironment env(proxy.url());
    auto body = fetch(configFor(base));
    ASSERT_FALSE(body) << *body;
    EXPECT_TRUE(
        body.error().message().starts_with("Get \"" + base + "/v2/ip-block-list/list-ips/\": "))
        << body.error().message();
    EXPECT_TRUE(proxy.requests().at(0).starts_with("CONNECT api.example.invalid:443 HTTP/1.1\r\n"));
  }
}

// A base URL must name http or https itself: none is guessed, and nothing is sent.
TEST(FetchBlocklistTest, BaseUrlWithoutSchemeIsRefused) {
  TestServer server([](const std::string&) { return Reply("200 OK", "192.0.2.1"); });
  const std::string host_port = server.url().substr(std::string("http://").size());
  for (const std::string& base :
       {host_port, "localhost:" + std::to_string(server.port()), "ftp://" + host_port}) {
    SCOPED_TRACE(base);
    auto body = fetch(configFor(base));
    ASSERT_FALSE(body) << *body;
    EXPECT_TRUE(
        body.error().message().starts_with("Get \"" + base + "/v2/ip-block-list/list-ips/\": "))
        << body.error().message();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(FetchBlocklistTest, NoResponse) {
  int port;
  {
    TestServer server([](const std::string&) { return std::string(); });
    port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  }
  auto body = fetch(configFor("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message().starts_with("Get \"http://127.0.0.1:"))
      << body.error().message();
  EXPECT_FALSE(fetch(configFor("::not a url")));
}

// Each test gets a fresh folder and the default names, with both files inside it.
class BlocklistFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.BadIpBlocklist.ListFilePath = (dir_ / "bad_ip_list.nft").string();
    config_.BadIpBlocklist.NginxBlocklistPath = (dir_ / "blocklist.conf").string();
  }

  std::string nftPath() const { return config_.BadIpBlocklist.ListFilePath; }
  std::string nginxPath() const { return config_.BadIpBlocklist.NginxBlocklistPath; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  platform::testing::TempDir tmp_{"abuseipdb_test"};
  fs::path dir_{tmp_.path()};
  quarl::Config config_;
};

const char kNginxTwo[] =
    "# Managed by quarl, do not edit manually.\n# Regenerated by qv-ip-denylist.\n"
    "geo $ip_in_blocklist {\n\tdefault 0;\n\t192.0.2.10 1;\n\t198.51.100.7 1;\n}\n";
const char kNginxEmpty[] =
    "# Managed by quarl, do not edit manually.\n# Regenerated by qv-ip-denylist.\n"
    "geo $ip_in_blocklist {\n\tdefault 0;\n}\n";

TEST_F(BlocklistFilesTest, RenderedFilesByteForByte) {
  std::string two_nft = testdata("nft-ruleset-two-addresses.nft");
  std::string empty_nft = testdata("nft-ruleset-empty.nft");
  ASSERT_EQ(two_nft.size(), 443u);
  ASSERT_EQ(empty_nft.size(), 366u);
  ASSERT_EQ(sizeof kNginxTwo - 1, 144u);
  ASSERT_EQ(sizeof kNginxEmpty - 1, 112u);
  struct Case {
    std::string body;
    std::string nft;
    std::string nginx;
  } cases[] = {
      {"198.51.100.7,192.0.2.10", two_nft, kNginxTwo},
      {"192.0.2.10, 198.51.100.7, 198.51.100.7,192.0.2.10", two_nft, kNginxTwo},
      {"", empty_nft, kNginxEmpty},
      {"198.51.100.7",
       two_nft.substr(0, 366) +
           "add element inet filter quorvane_abuseipdb_set { 198.51.100.7 }\n\n",
       "# Managed by quarl, do not edit manually.\n# Regenerated by qv-ip-denylist.\n"
       "geo $ip_in_blocklist {\n\tdefault 0;\n\t198.51.100.7 1;\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fs::remove(nftPath());
    fs::remove(nginxPath());
    AddressList list = ParseBlocklistResponse(c.body);
    auto nft = CreateBlocklistFileOnDisk(config_, list);
    ASSERT_TRUE(nft) << nft.error().message();
    EXPECT_TRUE(*nft);
    EXPECT_EQ(readFile(nftPath()), c.nft);
    auto nginx = CreateNginxBlocklistFileOnDisk(config_, list);
    ASSERT_TRUE(nginx) << nginx.error().message();
    EXPECT_TRUE(*nginx);
    EXPECT_EQ(readFile(nginxPath()), c.nginx);
  }
}

TEST_F(BlocklistFilesTest, MappedTexts) {
  // The ruleset keeps each text as written; the geo map gets the dotted-decimal address, sorted
  // and each once with the plain form.
  AddressList list = ParseBlocklistResponse(
      "::ffff:192.0.2.9,192.0.2.9,::FFFF:C000:20A,0:0:0:0:0:ffff:198.51.100.7,::ffff:0:0");
  ASSERT_TRUE(CreateBlocklistFileOnDisk(config_, list));
  std::string nft = readFile(nftPath());
  EXPECT_NE(nft.find("{ 0:0:0:0:0:ffff:198.51.100.7, 192.0.2.9, ::FFFF:C000:20A, ::ffff:0:0, "
                     "::ffff:192.0.2.9 }\n"),
            std::string::npos)
      << nft;
  ASSERT_TRUE(CreateNginxBlocklistFileOnDisk(config_, list));
  EXPECT_EQ(readFile(nginxPath()),
            "# Managed by quarl, do not edit manually.\n# Regenerated by qv-ip-denylist.\n"
            "geo $ip_in_blocklist {\n\tdefault 0;\n\t0.0.0.0 1;\n\t192.0.2.10 1;\n\t192.0.2.9 1;\n"
            "\t198.51.100.7 1;\n}\n");
}

TEST_F(BlocklistFilesTest, NamesAreInsertedAsGiven) {
  config_.BadIpBlocklist.NftFilterName = "my set";
  config_.BadIpBlocklist.NftChainName = "c{1}";
  ASSERT_TRUE(CreateBlocklistFileOnDisk(config_, ParseBlocklistResponse("192.0.2.1")));
  std::string nft = readFile(nftPath());
  EXPECT_NE(nft.find("\tset my set {\n"), std::string::npos);
  EXPECT_NE(nft.find("add rule inet filter c{1} ip saddr @my set counter drop\n"),
            std::string::npos);
}

TEST_F(BlocklistFilesTest, UnchangedFileIsNotTouched) {
  AddressList first = ParseBlocklistResponse("198.51.100.7,192.0.2.10");
  AddressList reordered = ParseBlocklistResponse("192.0.2.10,198.51.100.7,192.0.2.10");
  ASSERT_TRUE(*CreateBlocklistFileOnDisk(config_, first));
  ASSERT_TRUE(*CreateNginxBlocklistFileOnDisk(config_, first));
  // Age the files, so a rewrite would show in the time stamps.
  for (const auto& p : {nftPath(), nginxPath()}) {
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
  }
  auto nft_time = fs::last_write_time(nftPath());
  auto nginx_time = fs::last_write_time(nginxPath());
  struct stat before {};
  ::stat(nftPath().c_str(), &before);
  for (const AddressList* list : {&first, &reordered}) {
    auto nft = CreateBlocklistFileOnDisk(config_, *list);
    ASSERT_TRUE(nft);
    EXPECT_FALSE(*nft);
    auto nginx = CreateNginxBlocklistFileOnDisk(config_, *list);
    ASSERT_TRUE(nginx);
    EXPECT_FALSE(*nginx);
  }
  struct stat after {};
  ::stat(nftPath().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(fs::last_write_time(nftPath()), nft_time);
  EXPECT_EQ(fs::last_write_time(nginxPath()), nginx_time);
  EXPECT_EQ(entries(), (std::vector<std::string>{"bad_ip_list.nft", "blocklist.conf"}));
}

TEST_F(BlocklistFilesTest, Modes) {
  mode_t old_mask = ::umask(077);
  std::string path = (dir_ / "f").string();
  auto w = writeFileIfChanged(path, "new\n");  // missing: written with 0644 despite the umask
  ::umask(old_mask);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(*w);
  EXPECT_EQ(modeOf(path), 0644u);
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(*writeFileIfChanged(path, "new\n"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(*writeFileIfChanged(path, "newer\n"));
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(readFile(path), "newer\n");
  // Same length, other bytes; and a longer and a shorter file.
  for (const char* content : {"NEWER\n", "newer\nand more\n", "n"}) {
    EXPECT_TRUE(*writeFileIfChanged(path, content));
    EXPECT_EQ(readFile(path), content);
  }
}

TEST_F(BlocklistFilesTest, SymbolicLinkTarget) {
  std::string real = (dir_ / "real").string();
  std::string link = (dir_ / "link").string();
  std::ofstream(real) << "same";
  fs::create_symlink(real, link);
  EXPECT_FALSE(*writeFileIfChanged(link, "same"));  // compared through the link
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(*writeFileIfChanged(link, "other"));
  EXPECT_FALSE(fs::is_symlink(link));  // the link itself is replaced
  EXPECT_EQ(readFile(link), "other");
  EXPECT_EQ(readFile(real), "same");
}

TEST_F(BlocklistFilesTest, Failures) {
  // The directory does not exist: the creation error, nothing created anywhere.
  std::string missing = (dir_ / "nodir" / "blocklist.conf").string();
  auto w = writeFileIfChanged(missing, "x");
  ASSERT_FALSE(w);
  std::string prefix = "open " + (dir_ / "nodir" / ".blocklist.conf.tmp").string();
  EXPECT_TRUE(w.error().message().starts_with(prefix)) << w.error().message();
  EXPECT_TRUE(w.error().message().ends_with(": No such file or directory")) << w.error().message();
  std::string digits = w.error().message().substr(prefix.size());
  digits.resize(std::min(digits.size(), digits.find(':')));
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  EXPECT_TRUE(digits == "0" || digits[0] != '0');
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));

  // The target is a directory: the read fails, the rename fails, the temporary file goes.
  fs::create_directory(dir_ / "adir");
  w = writeFileIfChanged((dir_ / "adir").string(), "x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("rename " + (dir_ / ".adir.tmp").string()))
      << w.error().message();
  EXPECT_TRUE(w.error().message().ends_with(" " + (dir_ / "adir").string() + ": Is a directory"))
      << w.error().message();
  EXPECT_EQ(entries(), (std::vector<std::string>{"adir"}));

  // The file writers pass the error on unchanged.
  config_.BadIpBlocklist.ListFilePath = missing;
  config_.BadIpBlocklist.NginxBlocklistPath = (dir_ / "adir").string();
  AddressList list = ParseBlocklistResponse("192.0.2.1");
  auto nft = CreateBlocklistFileOnDisk(config_, list);
  ASSERT_FALSE(nft);
  EXPECT_TRUE(nft.error().message().starts_with(prefix));
  auto nginx = CreateNginxBlocklistFileOnDisk(config_, list);
  ASSERT_FALSE(nginx);
  EXPECT_TRUE(nginx.error().message().starts_with("rename "));
  EXPECT_EQ(entries(), (std::vector<std::string>{"adir"}));
}

TEST_F(BlocklistFilesTest, UnwritableDirectory) {
  // A path through a plain file fails with the cause passed on.
  std::ofstream(dir_ / "plain") << "x";
  auto through_file = writeFileIfChanged((dir_ / "plain" / "f").string(), "x");
  ASSERT_FALSE(through_file);
  EXPECT_TRUE(through_file.error().message().ends_with(": Not a directory"))
      << through_file.error().message();

  // A directory the writer may not write to; as root the write runs in a child that has
  // dropped its privileges.
  fs::create_directory(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0555);
  ::chmod(dir_.c_str(), 0755);
  std::string denied = platform::testing::RunUnprivileged([&] {
    auto w = writeFileIfChanged((dir_ / "ro" / "f").string(), "x");
    return w ? std::string("written") : w.error().message();
  });
  EXPECT_TRUE(denied.ends_with(": Permission denied")) << denied;
  EXPECT_TRUE(fs::is_empty(dir_ / "ro"));
}

// A reader polling both files while they are rewritten 1,000 times sees only whole files.
TEST_F(BlocklistFilesTest, ReadersNeverSeePartialFiles) {
  std::string body_a, body_b;
  for (int i = 0; i < 3000; ++i) {
    body_a += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",";
    body_b += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",";
  }
  AddressList a = ParseBlocklistResponse(body_a);
  AddressList b = ParseBlocklistResponse(body_b);
  ASSERT_TRUE(CreateBlocklistFileOnDisk(config_, a));
  ASSERT_TRUE(CreateNginxBlocklistFileOnDisk(config_, a));
  std::string nft_a = readFile(nftPath()), nginx_a = readFile(nginxPath());
  ASSERT_TRUE(CreateBlocklistFileOnDisk(config_, b));
  ASSERT_TRUE(CreateNginxBlocklistFileOnDisk(config_, b));
  std::string nft_b = readFile(nftPath()), nginx_b = readFile(nginxPath());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string n = readFile(nftPath());
      std::string g = readFile(nginxPath());
      if (n != nft_a && n != nft_b) ++bad;
      if (g != nginx_a && g != nginx_b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    const AddressList& list = i % 2 == 0 ? a : b;
    auto n = CreateBlocklistFileOnDisk(config_, list);
    auto g = CreateNginxBlocklistFileOnDisk(config_, list);
    ASSERT_TRUE(n && *n && g && *g);
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"bad_ip_list.nft", "blocklist.conf"}));
}

// Two writers at once (two overlapping runs) each use their own temporary file; the target is
// always one whole version and nothing is left behind.
TEST_F(BlocklistFilesTest, ConcurrentWriters) {
  std::string path = nginxPath();
  const std::string versions[2] = {std::string(200000, 'a'), std::string(150000, 'b')};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  writers.reserve(2);
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        if (!writeFileAtomic(path, versions[w])) ++failures;
      }
    });
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = readFile(path);
      if (!got.empty() && got != versions[0] && got != versions[1]) ++bad;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad, 0);
  std::string last = readFile(path);
  EXPECT_TRUE(last == versions[0] || last == versions[1]);
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocklist.conf"}));
}

// Hostile bodies end up as address lines only.
TEST_F(BlocklistFilesTest, HostileBodiesGiveAddressLinesOnly) {
  std::mt19937 rng(11);
  std::string body;
  const char* near[] = {"192.0.2.1",
                        "::ffff:1.2.3.4",
                        "1.2.3.4%x",
                        "}",
                        "\n",
                        ";",
                        "{",
                        "#",
                        " 1;",
                        "include /etc/passwd;",
                        "::ffff:c000:201",
                        "1.1.1.1 1;\n\tdefault 1"};
  for (int i = 0; i < 5000; ++i) {
    body += near[rng() % std::size(near)];
    if (rng() % 3 == 0) body += static_cast<char>(rng() % 256);
    body += rng() % 2 ? "," : "";
  }
  AddressList list = ParseBlocklistResponse(body);
  ASSERT_TRUE(CreateBlocklistFileOnDisk(config_, list));
  ASSERT_TRUE(CreateNginxBlocklistFileOnDisk(config_, list));
  std::istringstream nginx(readFile(nginxPath()));
  std::string line;
  int n = 0;
  while (std::getline(nginx, line)) {
    if (++n <= 4 || line == "}") continue;
    ASSERT_TRUE(line.starts_with("\t") && line.ends_with(" 1;")) << line;
    std::string text = line.substr(1, line.size() - 4);
    ASSERT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << line;
  }
  std::string nft = readFile(nftPath());
  size_t open = nft.find("add element inet filter quorvane_abuseipdb_set { ");
  ASSERT_NE(open, std::string::npos);
  std::string elements = nft.substr(open + 50, nft.size() - open - 50 - 4);
  EXPECT_EQ(elements.find_first_not_of("0123456789abcdefABCDEF.:, "), std::string::npos)
      << elements;
  EXPECT_TRUE(nft.ends_with(" }\n\n"));
}

}  // namespace
}  // namespace abuseipdb
