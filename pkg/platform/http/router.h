// A request router that matches method and path patterns. A pattern is "[METHOD ]PATH": a
// PATH ending in "/" matches every path below it, any other PATH only itself, and the longest
// matching PATH wins. GET routes serve HEAD as well. Before matching, a path that is not in
// clean form is redirected (307) to its clean form; a path that matches only routes of other
// methods gets 405 with an "Allow" header, one that matches nothing 404.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

class Router {
 public:
  // Adds a route. Fails for a malformed pattern or one registered before.
  Status Handle(std::string_view pattern, Handler handler);

  // Answers the request through the route it matches (or the router's own 307/404/405).
  void Serve(ResponseWriter& w, const ServerRequest& r) const;

 private:
  struct Route {
    std::string method;  // empty: every method
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// The clean form of a request path: rooted, no doubled slashes, no "." or ".." elements, a
// trailing slash kept.
std::string CleanRequestPath(std::string_view path);

// The path percent-encoded for a Location header: unreserved characters and
// "/:@!$&'()*+,;=" stay as they are.
std::string EscapePath(std::string_view path);

}  // namespace platform::http
