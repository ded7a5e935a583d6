// The standard reason phrases of the registered HTTP status codes: one table for the server's
// status lines and for the client's status text when a response carries no phrase (HTTP/2).
#pragma once

#include <string_view>

namespace platform::http {

// The standard reason phrase of a status code ("Method Not Allowed"), or "" for a code that
// has none.
std::string_view StatusPhrase(long status);

}  // namespace platform::http
