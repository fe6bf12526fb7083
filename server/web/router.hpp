#pragma once
// Routing of HTTP requests by method and path pattern, and the small answers
// every table shares (redirects, the path of a request, prefix mounts).
//
// Patterns: "[METHOD ]/seg/seg...". A pattern with a method matches only that
// method, and GET also answers HEAD; without one it matches every method.
// "{name}" matches one segment, "{name...}" the rest of the path, "{$}" only
// the path that ends there, and a final "/" the whole subtree below it. When
// several patterns match, the most specific wins: a literal segment beats a
// wildcard, a wildcard beats the rest of the path; a pattern with the request's
// own method beats a GET pattern answering HEAD, which beats one without a method.
#include "net/http.hpp"
#include "task/error.hpp"
#include "web/page.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The decoded path of a request ("" when its target cannot be decoded).
std::string requestPath(const httpRequest& req);

// A redirect: the status, Location, and for GET and HEAD a small HTML body
// naming the location.
void writeRedirect(const httpRequest& req, httpResponse& res, std::string location, int status);

// What a router found for a request.
struct routeMatch {
  enum class kind { route, redirect, notFound, methodNotAllowed, badRequest };
  kind outcome = kind::notFound;
  std::size_t route = 0;  // index in registration order, for `route`
  std::string pattern;    // the matched pattern, for `route`
  std::vector<std::pair<std::string, std::string>> values;
  std::string location;  // for `redirect`: the path with a trailing slash
  std::string allow;     // for `methodNotAllowed`: "GET, HEAD", ...
};

class router {
 public:
  router();

  // Registers a pattern. A malformed pattern, or one registered twice, is kept
  // as the router's error (`err`) and not registered.
  void handle(std::string_view pattern, httpHandler handler);
  // The first registration error, none when every pattern was accepted.
  const error& err() const;

  // The route for a method and an escaped path (which must begin with "/").
  // No match: a redirect to the path with "/" added when exactly that
  // subtree exists, else 405 with the methods the path has, else 404.
  routeMatch match(std::string_view method, std::string_view rawPath) const;

  // The request handler over this table (its routes are shared, not copied).
  // A path nobody serves is 404 "404 page not found"; a path served for other
  // methods 405 "Method Not Allowed" with "Allow".
  httpHandler handler() const;

  struct table;

 private:
  std::shared_ptr<table> t_;
};

// Serves `inner` with `prefix` (no final slash) taken off the front of the
// request path; a path that does not begin with it, decoded or escaped, is
// 404 "404 page not found".
httpHandler stripPrefix(std::string prefix, httpHandler inner);

}  // namespace qv
