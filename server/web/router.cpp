/*
 * Parses route patterns into segments, picks the most specific route for a request and runs its
 * handler. `handle` fills a table that `match` searches and that the handlers built from the
 * router share. Paths stay escaped until they are split at slashes, so an escaped slash never
 * separates segments. A match can also end in a redirect to the path with a slash added, a 405
 * with the allowed methods, a 400 or a 404. `stripPrefix` mounts a handler under a prefix and
 * records what it removed, so that redirects still name the full path.
 */
#include "web/router.hpp"

#include "net/await.hpp"
#include "task/text.hpp"
#include "web/html.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

namespace qv {

namespace {

// One slash-led piece of a pattern: a literal must equal the decoded path segment, a wild takes
// one segment, and a multi takes the rest of the path and so comes last.
struct segment {
  enum class kind { literal, wild, multi };
  kind k = kind::literal;
  std::string text;  // the literal ("/" for {$}), or the wildcard's name ("" for a trailing slash)
};

struct route {
  std::string method;  // "" for every method
  std::vector<segment> segments;
  std::string pattern;
  httpHandler handler;
};

// Gives -1 for anything but a hex digit, which `unescapePath` takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool validName(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Splits a pattern into its method and segments. "GET /a/{id}/" gives the method GET, then literal
// "a", wild "id" and an unnamed multi for the trailing slash. "/" alone is a single unnamed multi,
// which matches every path that starts with a slash.
result<route> parsePattern(std::string_view pattern) {
  route r;
  r.pattern = std::string(pattern);
  std::string_view rest = pattern;
  if (const auto space = rest.find(' '); space != std::string_view::npos) {
    r.method = std::string(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!validMethod(r.method)) return fail(errorf("pattern {}: bad method {}", quote(pattern), quote(r.method)));
  }
  if (rest.empty() || rest.front() != '/') return fail(errorf("pattern {}: path must begin with /", quote(pattern)));
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    // `rest` starts with a slash on every turn: the check above ensures the first, and each
    // segment ends just before the next slash or at the end.
    rest.remove_prefix(1);  // the slash
    if (rest.empty()) {
      r.segments.push_back({segment::kind::multi, ""});
      break;
    }
    const auto end = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end);
    const auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Literals are stored decoded because `matchRoute` compares them with decoded path segments.
      auto text = unescapePath(seg);
      if (!text) return fail(errorf("pattern {}: bad escape", quote(pattern)));
      r.segments.push_back({segment::kind::literal, *text});
      continue;
    }
    if (brace != 0 || seg.back() != '}') {
      return fail(errorf("pattern {}: a wildcard must be a whole segment", quote(pattern)));
    }
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail(errorf("pattern {}: {{$}} not at the end", quote(pattern)));
      r.segments.push_back({segment::kind::literal, "/"});
      break;
    }
    const bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail(errorf("pattern {}: {{...}} wildcard not at the end", quote(pattern)));
    if (!validName(name)) return fail(errorf("pattern {}: bad wildcard name {}", quote(pattern), quote(name)));
    // Names must differ because values are looked up by name, and a second one could not be told
    // apart.
    if (!names.insert(std::string(name)).second) {
      return fail(errorf("pattern {}: duplicate wildcard name {}", quote(pattern), quote(name)));
    }
    r.segments.push_back({multi ? segment::kind::multi : segment::kind::wild, std::string(name)});
  }
  return r;
}

// Two patterns that match exactly the same requests.
bool sameShape(const route& a, const route& b) {
  // Wildcard names play no part: "/a/{x}" and "/a/{y}" have the same shape, so the second is
  // refused.
  if (a.method != b.method || a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto& x = a.segments[i];
    const auto& y = b.segments[i];
    if (x.k != y.k || (x.k == segment::kind::literal && x.text != y.text)) return false;
  }
  return true;
}

// Matches a route against an escaped path that has been checked to decode.
// `ranks` gets one entry per pattern segment (0 literal, 1 wildcard, 2 rest
// of the path): of two matching patterns the lexically smaller one is the
// more specific.
bool matchRoute(const route& r, std::string_view path, std::vector<int>& ranks,
                std::vector<std::pair<std::string, std::string>>& values) {
  // `best` reuses these vectors from route to route, and a failed match can leave entries behind.
  ranks.clear();
  values.clear();
  for (const auto& seg : r.segments) {
    if (seg.k == segment::kind::multi) {
      // The slash itself is required, so "/a/" does not match "/a" here; `match` handles that case
      // with a redirect.
      if (path.empty()) return false;
      if (!seg.text.empty()) values.emplace_back(seg.text, *unescapePath(path.substr(1)));
      ranks.push_back(2);
      return true;
    }
    if (path.empty()) return false;
    // A lone remaining slash stands for the end of a path such as "/a/". It is compared as the
    // text "/", which is how {$} is stored, and a single wildcard refuses it.
    const bool trailing = path == "/";
    std::string text = "/";
    std::string_view rest;
    if (!trailing) {
      const std::string_view p = path.substr(1);
      const auto end = std::min(p.find('/'), p.size());
      // Dereferencing is fine because `match` has checked that the whole path decodes, and a cut
      // at a slash cannot split a valid escape.
      text = *unescapePath(p.substr(0, end));
      rest = p.substr(end);
    }
    if (seg.k == segment::kind::literal) {
      if (text != seg.text) return false;
      ranks.push_back(0);
    } else {
      if (trailing) return false;
      values.emplace_back(seg.text, std::move(text));
      ranks.push_back(1);
    }
    path = rest;
  }
  // Anything left over means the path is deeper than the pattern.
  return path.empty();
}

// Whether a match consumed the whole path, rather than a subtree pattern
// taking the rest: "/a/" matches "/a/" exactly but "/a/b" only as a subtree.
bool exactMatch(const route& r, std::string_view path) {
  if (r.segments.empty() || r.segments.back().k != segment::kind::multi) return true;
  if (path.empty() || path.back() != '/') return false;
  // Each segment accounts for one slash. The pattern "/a/" has two segments, so "/a/" with two
  // slashes is exact, while "/a/b/" with three is a subtree match.
  return r.segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string statusText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "";
  }
}

}  // namespace

struct router::table {
  std::vector<route> routes;
  error err;

  // The best route of one method group ("" for patterns without a method).
  std::optional<std::size_t> best(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& values) const {
    std::optional<std::size_t> found;
    std::vector<int> bestRanks;
    std::vector<int> ranks;
    std::vector<std::pair<std::string, std::string>> v;
    for (std::size_t i = 0; i < routes.size(); ++i) {
      if (routes[i].method != method || !matchRoute(routes[i], path, ranks, v)) continue;
      // Vectors compare element by element from the left. For "/a/b", the pattern "/a/{x}" ranks
      // 0,1 and beats "/{y}/b" with 1,0. Ties cannot occur within a method: equal ranks on one
      // path mean the same shape, which `handle` refuses.
      if (!found || ranks < bestRanks) {
        found = i;
        bestRanks = ranks;
        values = v;
      }
    }
    return found;
  }

  // The method group is chosen before specificity: a pattern naming the method wins over one
  // without a method, even if the latter is more specific. HEAD tries its own patterns, then those
  // of GET.
  std::optional<std::size_t> find(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& values) const {
    if (auto r = best(method, path, values)) return r;
    if (method == "HEAD") {
      if (auto r = best("GET", path, values)) return r;
    }
    return best("", path, values);
  }
};

std::string_view rawPathOf(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view rawQueryOf(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Two characters must follow the percent sign. "%41" passes with i = 0 and size 3 and gives 4
    // * 16 + 1 = 65, "A"; "%4" fails.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string requestPath(const httpRequest& req) { return unescapePath(rawPathOf(req.target)).value_or(""); }

void writeRedirect(const httpRequest& req, httpResponse& res, std::string location, int status) {
  // Read before the type is set below. A type already present means the caller has its own body,
  // which is then left alone.
  const bool hadType = !res.header("Content-Type").empty();
  res.status = status;
  if (!hadType && (req.method == "GET" || req.method == "HEAD")) {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (!hadType && req.method == "GET") {
    res.body = fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location), statusText(status));
  }
  // Set last because the move empties `location`, which the body above still needs.
  res.setHeader("Location", std::move(location));
}

router::router() : t_(std::make_shared<table>()) {}

void router::handle(std::string_view pattern, httpHandler handler) {
  auto r = parsePattern(pattern);
  if (!r) {
    // Only the first error is kept, and a refused pattern is not added; callers learn of it
    // through `err`.
    if (!t_->err) t_->err = r.error();
    return;
  }
  for (const auto& other : t_->routes) {
    if (sameShape(other, *r)) {
      if (!t_->err) t_->err = errorf("pattern {} conflicts with {}", quote(pattern), quote(other.pattern));
      return;
    }
  }
  r->handler = std::move(handler);
  t_->routes.push_back(std::move(*r));
}

const error& router::err() const { return t_->err; }

routeMatch router::match(std::string_view method, std::string_view rawPath) const {
  routeMatch m;
  // Must come before any matching, since `matchRoute` dereferences decoded segments without
  // checking them.
  if (rawPath.empty() || rawPath.front() != '/' || !unescapePath(rawPath)) {
    m.outcome = routeMatch::kind::badRequest;
    return m;
  }
  // An exact match is taken at once; a subtree match has to wait for the slash test. With "/" and
  // "/tree/" registered, "/tree" first finds "/", but the test then finds "/tree/" exactly and
  // redirects.
  const auto found = t_->find(method, rawPath, m.values);
  if (found && exactMatch(t_->routes[*found], rawPath)) {
    m.outcome = routeMatch::kind::route;
    m.route = *found;
    m.pattern = t_->routes[*found].pattern;
    return m;
  }
  // A subtree pattern for exactly the path with a slash added wins over a
  // broader match: "/tree" is sent to "/tree/".
  if (!rawPath.ends_with('/')) {
    const std::string slashed = std::string(rawPath) + "/";
    std::vector<std::pair<std::string, std::string>> ignored;
    if (const auto r = t_->find(method, slashed, ignored); r && exactMatch(t_->routes[*r], slashed)) {
      // The broader match may have filled in values that do not belong to a redirect.
      m.values.clear();
      m.outcome = routeMatch::kind::redirect;
      m.location = slashed;
      return m;
    }
  }
  if (found) {
    m.outcome = routeMatch::kind::route;
    m.route = *found;
    m.pattern = t_->routes[*found].pattern;
    return m;
  }
  std::set<std::string> methods;
  std::vector<int> ranks;
  std::vector<std::pair<std::string, std::string>> values;
  // No route serves this method, so the methods of the patterns that fit the path are gathered.
  // The set sorts them and drops duplicates for the Allow list.
  for (const auto& r : t_->routes) {
    if (r.method.empty() || !matchRoute(r, rawPath, ranks, values)) continue;
    methods.insert(r.method);
    // `find` lets GET patterns serve HEAD, so both are allowed.
    if (r.method == "GET") methods.insert("HEAD");
  }
  m.values.clear();
  if (methods.empty()) return m;
  m.outcome = routeMatch::kind::methodNotAllowed;
  for (const auto& name : methods) m.allow += (m.allow.empty() ? "" : ", ") + name;
  return m;
}

namespace {

// The table and router are held by value, which keeps the routes alive while a handler is
// suspended. Register all routes before serving, as adding one can move the stored handlers.
awaitable<void> serveRoutes(std::shared_ptr<const router::table> t, router rt, httpRequest& req, httpResponse& res) {
  const std::string_view raw = rawPathOf(req.target);
  routeMatch m = rt.match(req.method, raw);
  switch (m.outcome) {
    case routeMatch::kind::route: {
      req.pathValues = std::move(m.values);
      co_await t->routes[m.route].handler(req, res);
      co_return;
    }
    case routeMatch::kind::redirect: {
      // The client needs the path as it sent it: under the prefix "/app", "/tree" is redirected to
      // "/app/tree/", with the query put back.
      std::string location = req.strippedPrefix + m.location;
      if (const auto q = rawQueryOf(req.target); !q.empty()) location += "?" + std::string(q);
      writeRedirect(req, res, std::move(location), 301);
      co_return;
    }
    case routeMatch::kind::methodNotAllowed:
      res.setHeader("Allow", m.allow);
      writePlainError(res, 405, "Method Not Allowed");
      co_return;
    case routeMatch::kind::badRequest:
      writePlainError(res, 400, "400 Bad Request");
      co_return;
    case routeMatch::kind::notFound:
      writeNotFound(res);
      co_return;
  }
}

awaitable<void> serveStripped(std::string prefix, httpHandler inner, httpRequest& req, httpResponse& res) {
  const std::string_view raw = rawPathOf(req.target);
  const auto decoded = unescapePath(raw);
  // The raw path must carry the prefix too, because its length is cut from the raw target. With
  // the prefix "/app", "/%61pp/x" decodes to a match but gets 404.
  if (!decoded || !decoded->starts_with(prefix) || !raw.starts_with(prefix)) {
    writeNotFound(res);
    co_return;
  }
  // `raw` views this string and must not be used after the erase. The query stays in the target.
  req.target.erase(0, prefix.size());
  // Appended rather than assigned so that nested mounts add up: "/a" and then "/b" give "/a/b".
  req.strippedPrefix += prefix;
  co_await inner(req, res);
}

}  // namespace

// The returned handler shares the table instead of copying it, so it works even after the router
// itself is gone.
httpHandler router::handler() const {
  std::shared_ptr<const table> t = t_;
  const router self = *this;
  return [t, self](httpRequest& req, httpResponse& res) { return serveRoutes(t, self, req, res); };
}

httpHandler stripPrefix(std::string prefix, httpHandler inner) {
  return [prefix = std::move(prefix), inner = std::move(inner)](httpRequest& req, httpResponse& res) {
    return serveStripped(prefix, inner, req, res);
  };
}

}  // namespace qv
