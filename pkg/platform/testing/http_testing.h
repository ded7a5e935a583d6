// For tests of handlers: a ResponseWriter that keeps what was written, and can be told to fail
// every write as a connection whose peer went away would.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Status Write(std::string_view data) override {
    if (!status) status = 200;
    if (!fail_with.empty()) return Fail(fail_with);
    body.append(data);
    return {};
  }

  http::Headers headers;
  int status = 0;  // 0 until written
  std::string body;
  std::string fail_with;  // when set, Write fails with this message
};

}  // namespace platform::testing
