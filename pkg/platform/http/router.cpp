/*
 * Implements Router's registration and dispatch, plus the path helpers it uses to build redirects.
 * Handle splits "[METHOD ]PATH" into a Route and rejects a bad method token, an unrooted path or
 * an exact duplicate. Serve runs three stages. It answers the "*" target itself. It redirects any
 * path that differs from its clean form. Otherwise it scans every route in registration order,
 * keeping the longest matching path and collecting the methods of routes whose path matched but
 * whose method did not, for a 405 Allow header. Error answers go out as plain text through
 * plainError.
 */
#include "platform/http/router.h"

#include <algorithm>

#include "platform/base/file.h"
#include "platform/base/gcc_warnings.h"

namespace platform::http {
namespace {

// Keeps letters, digits, the unreserved marks and '/', ':', '@' and the sub-delimiters. Every
// other byte is encoded, '%' and '?' included, so a literal '%' in a path becomes "%25".
bool keepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Writes '%' and two uppercase hex digits, high nibble first: a space (0x20) becomes "%20" and '"'
// (0x22) becomes "%22".
void percentEncode(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Makes the Location fit inside the double-quoted href of the redirect body; the header itself is
// sent unescaped.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// nosniff keeps browsers from treating the plain-text error as another content type.
void plainError(ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// A method must be a non-empty run of HTTP token characters, so a pattern like "GE T /x" or one
// with a control byte in the method is rejected.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

// Roots the path before cleaning, then puts back the trailing slash that cleaning drops, except
// when the result is "/" itself: "/x//" gives "/x/", "" gives "/", and "/../.." gives "/".
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  // GCC 12 warns wrongly about the operator+ here (see platform/base/gcc_warnings.h).
  SUITE_GCC_RESTRICT_FALSE_POSITIVE_BEGIN
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  SUITE_GCC_RESTRICT_FALSE_POSITIVE_END
  std::string clean = CleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes one %XX per byte.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keepsInPath(c)) {
      out += static_cast<char>(c);
    } else {
      percentEncode(out, c);
    }
  }
  return out;
}

Status Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  // Only the first space splits method from path. With no space the method stays empty, and the
  // route matches every method.
  size_t blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, blank));
    pattern = pattern.substr(blank + 1);
    if (!isToken(route.method)) return Fail("invalid method in pattern " + std::string(pattern));
  }
  if (!pattern.starts_with('/'))
    return Fail("pattern path must begin with \"/\": " + std::string(pattern));
  route.path = std::string(pattern);
  // Compares method and path exactly, so "GET /x" and "/x" may both be registered.
  for (const auto& r : routes_) {
    if (r.method == route.method && r.path == route.path) {
      return Fail("pattern " + std::string(pattern) + " is registered already");
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return {};
}

void Router::Serve(ResponseWriter& w, const ServerRequest& r) const {
  if (r.path == "*") {
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
    } else {
      plainError(w, 400, "400 Bad Request\n");
    }
    return;
  }
  std::string clean = CleanRequestPath(r.path);
  // Handlers therefore only ever see clean paths. The query is carried over with only control
  // bytes, space and bytes from 0x7f up percent-encoded, so "x=1&y=<" stays as it is.
  if (clean != r.path) {
    std::string location = EscapePath(clean);
    if (!r.raw_query.empty()) {
      location += '?';
      for (unsigned char c : r.raw_query) {
        if (c <= 0x20 || c >= 0x7f) {
          percentEncode(location, c);
        } else {
          location += static_cast<char>(c);
        }
      }
    }
    w.header().Set("Location", location);
    // Only GET and HEAD get the HTML link; any other method gets a bare 307 with just the
    // Location.
    bool get = r.method == "GET" || r.method == "HEAD";
    if (get) w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(307);
    if (get) (void)w.Write("<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n");
    return;
  }

  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    // A route path ending in "/" is a prefix, so "/" matches everything, while "/metrics" matches
    // neither "/metrics/" nor "/metricsx".
    bool path_matches =
        route.path.back() == '/' ? r.path.starts_with(route.path) : r.path == route.path;
    if (!path_matches) continue;
    bool method_matches = route.method.empty() || route.method == r.method ||
                          (route.method == "GET" && r.method == "HEAD");
    if (method_matches) {
      // Only a strictly longer path replaces the current best, so among matches of equal length
      // the first registered wins.
      if (!best || route.path.size() > best->path.size()) best = &route;
    } else {
      // An empty-method route always matches, so only routes with a method reach this branch; a
      // GET route adds HEAD because it would have served it.
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
    }
  }
  if (best) {
    best->handler(w, r);
    return;
  }
  if (!allowed.empty()) {
    // Sorting and removing duplicates turns two matching GET routes into "GET, HEAD". Method
    // comparison is case-sensitive, so "get" lands here as well.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    plainError(w, 405, "Method Not Allowed\n");
    return;
  }
  plainError(w, 404, "404 page not found\n");
}

}  // namespace platform::http
