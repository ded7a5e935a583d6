#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/http/internal/curl_library.h"

namespace platform::http {
namespace {

using internal::CurlLibrary;

struct Exchange {
  const Request* request = nullptr;
  Response response;
  bool head_done = false;      // the blank line of a final (not redirected) head was seen
  bool has_location = false;   // the current head carries a Location header
  bool limit_reached = false;  // reading stopped at body_limit
  size_t limit = static_cast<size_t>(-1);
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The most a body is sized for in advance from its Content-Length; a larger body grows as it
// arrives. Only the pages written are ever touched, so the room costs nothing until used.
constexpr size_t kMaxBodyReserve = size_t{64} << 20;

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  std::string_view text = trim(line);
  if (text.starts_with("HTTP/")) {
    // A new head: after a redirect, or a 1xx interim answer.
    ex->head_done = false;
    ex->has_location = false;
    size_t sp = text.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : trim(text.substr(sp + 1));
    std::string_view code = rest.substr(0, rest.find(' '));
    long status = 0;
    for (char c : code) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      status = status * 10 + (c - '0');
    }
    std::string_view reason = code.size() < rest.size() ? trim(rest.substr(code.size())) : "";
    ex->response.status = status;
    ex->response.status_text = std::string(code) + " ";
    ex->response.status_text += reason.empty() ? StatusPhrase(status) : reason;
    return line.size();
  }
  if (text.empty()) {
    long s = ex->response.status;
    bool followed = s >= 300 && s < 400 && ex->has_location && ex->request->max_redirects != 0;
    if (s >= 200 && !followed) {
      ex->head_done = true;
      ex->limit = ex->request->body_limit ? ex->request->body_limit(s) : static_cast<size_t>(-1);
      // Grown by doubling, a large body would be copied and its pages touched about twice.
      curl_off_t length = -1;
      if (!ex->request->discard_body && ex->request->method != "HEAD" &&
          ex->lib->easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length > 0) {
        ex->response.body.reserve(
            std::min({static_cast<size_t>(length), ex->limit, kMaxBodyReserve}));
      }
    }
    return line.size();
  }
  if (text.size() > 9 && (text[0] == 'L' || text[0] == 'l')) {
    std::string lower(text.substr(0, 9));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "location:") ex->has_location = true;
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->head_done) return n;  // the body of a redirect that is being followed
  if (ex->request->discard_body) return n;
  size_t room = ex->limit - std::min(ex->limit, ex->response.body.size());
  if (n > room) {
    ex->response.body.append(data, room);
    ex->limit_reached = true;
    return 0;  // stops the transfer
  }
  ex->response.body.append(data, n);
  return n;
}

std::string methodWord(const std::string& method) {
  std::string word = method;
  for (size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

// Why the URL cannot be requested, or "" when it names the http or https scheme (in any
// letter case) followed by "//". Checked before libcurl sees the URL, which would otherwise
// guess a scheme for a URL without one.
std::string refusedUrl(const CurlLibrary& lib, std::string_view url, CURLcode& code) {
  size_t colon = url.find(':');
  std::string_view scheme = url.substr(0, colon);
  bool well_formed = colon != std::string_view::npos && !scheme.empty() &&
                     std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      well_formed = false;
    }
  }
  if (!well_formed || url.substr(colon + 1, 2) != "//") {
    code = CURLE_URL_MALFORMAT;
    return lib.easy_strerror(code);
  }
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "http" || lower == "https") return "";
  code = CURLE_UNSUPPORTED_PROTOCOL;
  return "Protocol \"" + std::string(scheme) + "\" not supported or disabled in libcurl";
}

// Frees the handle and the header list on every path.
struct CurlHandles {
  explicit CurlHandles(const CurlLibrary& l) : lib(l), curl(l.easy_init()) {}
  ~CurlHandles() {
    lib.slist_free_all(headers);
    if (curl) lib.easy_cleanup(curl);
  }
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;

  const CurlLibrary& lib;
  CURL* curl;
  curl_slist* headers = nullptr;
};

}  // namespace

Result<Response> Do(const Request& request) {
  return internal::DoWith(internal::SharedCurl(), request);
}

Result<Response> internal::DoWith(const Result<CurlLibrary>& curl, const Request& request) {
  if (!curl) {
    return Fail(Error::WithCause(
        methodWord(request.method) + " \"" + request.url + "\": " + curl.error().message(),
        curl.error()));
  }
  const CurlLibrary& lib = *curl;

  CURLcode refused = CURLE_OK;
  if (std::string why = refusedUrl(lib, request.url, refused); !why.empty()) {
    return Fail(Error(methodWord(request.method) + " \"" + request.url + "\": " + why,
                      ErrorKind::kGeneric, refused));
  }

  CurlHandles h(lib);
  if (h.curl == nullptr) return Fail("http: cannot make a client");
  CURL* c = h.curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.request = &request;
  ex.lib = &lib;
  ex.curl = c;

  lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // "/./" and "/../" go out as written
  // A proxy's answer to the tunnel request is not the response: keeping its head from the
  // callbacks means only the target's own final head can mark the response as arrived.
  lib.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects != 0 ? 1L : 0L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  lib.easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (request.timeout_ms > 0) lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  if (request.accept_gzip) lib.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  bool has_user_agent = false;
  for (const auto& header : request.headers) {
    if (header.size() >= 11 && strncasecmp(header.c_str(), "user-agent:", 11) == 0) {
      has_user_agent = true;
    }
    h.headers = lib.slist_append(h.headers, header.c_str());
  }
  // libcurl's own additions that the peers do not expect.
  h.headers = lib.slist_append(h.headers, "Accept:");
  h.headers = lib.slist_append(h.headers, "Expect:");
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  std::string default_agent = std::string("libcurl/") + lib.version_info(CURLVERSION_NOW)->version;
  if (!has_user_agent) lib.easy_setopt(c, CURLOPT_USERAGENT, default_agent.c_str());

  if (request.method == "HEAD") {
    lib.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = lib.easy_perform(c);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.limit_reached)) {
    return std::move(ex.response);
  }
  std::string detail = errbuf[0] ? errbuf : lib.easy_strerror(rc);
  Error error(methodWord(request.method) + " \"" + request.url + "\": " + detail,
              rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric, rc);
  if (ex.head_done) {
    ex.response.body_status = Fail(std::move(error));
    return std::move(ex.response);
  }
  return Fail(std::move(error));
}

}  // namespace platform::http
