#include "platform/http/http_server.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::http;

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"localhost:19900", "localhost", "19900", ""},
      {":80", "", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"localhost", "", "", "listen tcp: address localhost: missing port in address"},
      {"::1:80", "", "", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ListenAndServeTest, ReportsListenFailures) {
  struct Case {
    std::string address, error;
  } cases[] = {
      {"localhost:70000", "listen tcp: address 70000: invalid port"},
      {"localhost:-1", "listen tcp: address -1: invalid port"},
      {"no-such-host.invalid:8080", "listen tcp: lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    auto s = ListenAndServe(
        c.address, [](ResponseWriter&, const ServerRequest&) {}, 1);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
  }
}

}  // namespace
