#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/base/strings.h"
#include "platform/http/http_status.h"
#include "platform/http/internal/curl_library.h"

namespace platform::http {
namespace {

using internal::CurlLibrary;

// Undoes the Content-Encoding of a body as it arrives. libcurl's own decoding takes a stream
// that stops early for a whole one, so a body cut short would pass for the whole body; here a
// stream must reach its end, trailer included. A gzip body may hold several members one after
// another.
class BodyDecoder {
 public:
  enum class Coding { kNone, kGzip, kDeflate, kUnsupported };

  BodyDecoder() = default;
  ~BodyDecoder() {
    if (started_) inflateEnd(&z_);
  }
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes the codings named by the Content-Encoding fields of the final head ("identity"
  // names none).
  void Set(std::string_view codings) {
    names_.clear();
    coding_ = Coding::kNone;
    size_t named = 0;
    while (!codings.empty()) {
      size_t comma = codings.find(',');
      std::string_view item = codings.substr(0, comma);
      codings = comma == std::string_view::npos ? "" : codings.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty() || EqualFoldAscii(item, "identity")) continue;
      if (!names_.empty()) names_ += ", ";
      names_ += item;
      ++named;
      coding_ = EqualFoldAscii(item, "gzip") || EqualFoldAscii(item, "x-gzip") ? Coding::kGzip
                : EqualFoldAscii(item, "deflate")                              ? Coding::kDeflate
                                                  : Coding::kUnsupported;
    }
    if (named > 1) coding_ = Coding::kUnsupported;
  }
  bool Active() const { return coding_ != Coding::kNone; }

  // Decodes `data`, handing each piece of output to `out`, which returns false to stop.
  // False when decoding stops: on an error (then error() says why) or when `out` stopped.
  template <typename Out>
  bool Feed(const char* data, size_t n, Out&& out) {
    if (coding_ == Coding::kUnsupported) {
      error_ = "decode body: unsupported Content-Encoding " + Quote(names_);
      return false;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    unsigned char buf[16384];
    // Until the input is used up and the inflater has nothing more to give out.
    do {
      if (!inMember_) {
        if (z_.avail_in == 0) break;
        if (coding_ == Coding::kDeflate && started_) {
          error_ = "decode deflate body: data after the end of the stream";
          return false;
        }
        if (!startMember()) return false;
      }
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = sizeof buf - z_.avail_out;
      if (produced > 0 && !out(reinterpret_cast<const char*>(buf), produced)) return false;
      if (rc == Z_STREAM_END) {
        inMember_ = false;  // a gzip member may follow
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        break;  // all taken in; the rest of the stream comes with the next bytes
      } else if (rc != Z_OK) {
        error_ = std::string("decode ") + codingName() +
                 " body: " + (z_.msg != nullptr ? z_.msg : "invalid data");
        return false;
      }
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return true;
  }

  // Why the body, read to its end, is not whole: "" when every stream begun has ended.
  std::string Unfinished() const {
    if (!inMember_) return "";
    return std::string("decode ") + codingName() + " body: unexpected end of stream";
  }
  const std::string& error() const { return error_; }

 private:
  bool startMember() {
    int bits = coding_ == Coding::kGzip ? 16 + MAX_WBITS : MAX_WBITS;
    int rc = started_ ? inflateReset2(&z_, bits) : inflateInit2(&z_, bits);
    if (rc != Z_OK) {
      error_ = std::string("decode ") + codingName() + " body: cannot start the decoder";
      return false;
    }
    started_ = true;
    inMember_ = true;
    return true;
  }
  const char* codingName() const { return coding_ == Coding::kGzip ? "gzip" : "deflate"; }

  Coding coding_ = Coding::kNone;
  std::string names_;  // the codings named, for the error
  z_stream z_{};
  bool started_ = false;   // z_ holds an initialised inflater
  bool inMember_ = false;  // input of a stream has been fed and its end not yet reached
  std::string error_;
};

struct Exchange {
  const Request* request = nullptr;
  Response response;
  bool head_done = false;      // the blank line of a final (not redirected) head was seen
  bool head_ended = false;     // the blank line of the latest head was seen
  bool has_location = false;   // the current head carries a Location header
  bool limit_reached = false;  // reading stopped at body_limit
  bool chunked = false;        // the current head names the chunked transfer coding
  std::string bad_length;      // a Content-Length of the current head that is no length
  std::string codings;         // the Content-Encoding fields of the current head, joined
  size_t limit = static_cast<size_t>(-1);
  BodyDecoder decoder;  // active once the final head names a coding and decoding was asked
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

// Whether a Content-Length value gives a length: digits (libcurl ignores what follows them)
// of a value that a signed 64-bit count holds. libcurl refuses other text itself, but takes a
// length past that range for none and reads to the end of the connection, so a body cut
// short would be taken whole.
bool validLength(std::string_view value) {
  if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) return false;
  uint64_t n = 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > kMax) return false;
  }
  return true;
}

// The value of a header line when its name is `name` (given in lower case), else nullopt.
std::optional<std::string_view> headerValue(std::string_view text, std::string_view name) {
  if (text.size() <= name.size() || text[name.size()] != ':' ||
      !EqualFoldAscii(text.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  std::string_view value = text.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  std::string_view text = trim(line);
  if (text.starts_with("HTTP/")) {
    // A new head: after a redirect, or a 1xx interim answer.
    ex->head_done = false;
    ex->head_ended = false;
    ex->has_location = false;
    ex->chunked = false;
    ex->bad_length.clear();
    ex->codings.clear();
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
    ex->head_ended = true;
    long s = ex->response.status;
    bool followed = s >= 300 && s < 400 && ex->has_location && ex->request->max_redirects != 0;
    if (s >= 200 && !followed) {
      ex->head_done = true;
      if (ex->request->accept_gzip && !ex->request->discard_body) ex->decoder.Set(ex->codings);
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
  if (auto v = headerValue(text, "content-length"); v && !validLength(*v)) {
    ex->bad_length = *v;
  } else if (auto te = headerValue(text, "transfer-encoding"); te) {
    std::string lower(*te);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("chunked") != std::string::npos) ex->chunked = true;
  } else if (auto ce = headerValue(text, "content-encoding"); ce) {
    if (!ex->codings.empty()) ex->codings += ",";
    ex->codings += *ce;
  }
  return line.size();
}

// Keeps body bytes up to the limit; false once it is reached.
bool keep(Exchange* ex, const char* data, size_t n) {
  size_t room = ex->limit - std::min(ex->limit, ex->response.body.size());
  if (n > room) {
    ex->response.body.append(data, room);
    ex->limit_reached = true;
    return false;
  }
  ex->response.body.append(data, n);
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->head_done) return n;  // the body of a redirect that is being followed
  if (ex->request->discard_body) return n;
  if (ex->decoder.Active()) {
    bool go_on =
        ex->decoder.Feed(data, n, [ex](const char* out, size_t len) { return keep(ex, out, len); });
    return go_on ? n : 0;  // 0 stops the transfer
  }
  return keep(ex, data, n) ? n : 0;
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
  // A NUL would end the URL libcurl is given, a line break split the error line.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      code = CURLE_URL_MALFORMAT;
      return "invalid control character in URL";
    }
  }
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
    return Fail(Error(methodWord(request.method) + " " + Quote(request.url) + ": " + why,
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
  if (request.accept_gzip) {
    // libcurl announces gzip; the body is decoded here (BodyDecoder).
    lib.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    lib.easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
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
  const std::string prefix = methodWord(request.method) + " \"" + request.url + "\": ";
  if (rc == CURLE_OK && (!ex.head_ended || ex.response.status < 200)) {
    // libcurl ends a transfer whose connection closed inside the head, or after an interim
    // (1xx) head, without an error; no response has arrived then.
    return Fail(Error(prefix + "connection closed before the end of the response head",
                      ErrorKind::kGeneric, CURLE_PARTIAL_FILE));
  }
  if (ex.head_done && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.limit_reached))) {
    std::string broken;
    long status = ex.response.status;
    if (!ex.bad_length.empty() && !ex.chunked && request.method != "HEAD" && status != 204 &&
        status != 304) {
      // Without a length the body's end is only where the connection closed.
      broken = "invalid Content-Length " + Quote(ex.bad_length);
    } else if (!ex.limit_reached) {
      broken = ex.decoder.Unfinished();
    }
    if (!broken.empty()) {
      ex.response.body_status =
          Fail(Error(prefix + broken, ErrorKind::kGeneric, CURLE_PARTIAL_FILE));
    }
    return std::move(ex.response);
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.limit_reached)) {
    return std::move(ex.response);
  }
  std::string detail = errbuf[0] ? errbuf : lib.easy_strerror(rc);
  if (rc == CURLE_WRITE_ERROR && !ex.decoder.error().empty()) detail = ex.decoder.error();
  Error error(prefix + detail,
              rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric, rc);
  if (ex.head_done) {
    ex.response.body_status = Fail(std::move(error));
    return std::move(ex.response);
  }
  return Fail(std::move(error));
}

}  // namespace platform::http
