// For tests of handlers: a ResponseWriter that keeps what was written, and can be told to fail
// every write as a connection whose peer went away would.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http_server.h"

namespace platform::http {

class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Status Write(std::string_view data) override {
    if (!status) status = 200;
    if (!fail_with.empty()) return Fail(fail_with);
    body.append(data);
    return {};
  }

  Headers headers;
  int status = 0;  // 0 until written
  std::string body;
  std::string fail_with;  // when set, Write fails with this message
};

}  // namespace platform::http
