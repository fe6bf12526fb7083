#pragma once
// A console page's view of HTTP, free of Asio: the request with its body
// already read, and the answer the page writes. The page adapter
// (web/owner_http.*) reads the real request, runs the page where it belongs
// (the blocking pool, the owner's task) and copies the answer to the real
// response afterwards.
#include "task/error.hpp"
#include "task/signal.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Header names compare without case.
struct headerNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using headerMap = std::map<std::string, std::vector<std::string>, headerNameLess>;

struct pageRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Why the body could not be read (too large for the route, unreadable);
  // the page answers it in its own words.
  error bodyError;
  struct address {
    std::string ip;
    std::uint16_t port = 0;
  } remote;
  bool tls = false;
  // Closed when the request is cancelled (its connection closed, the server
  // stopped).
  qv::signal cancelled;
  // What a mount took off the front of the path, and the matched pattern's
  // wildcard values.
  std::string strippedPrefix;
  std::vector<std::pair<std::string, std::string>> pathValues;

  // The first value of a header (names compare without case), "" when absent.
  std::string_view header(std::string_view name) const;
  // The value of a wildcard of the matched pattern, "" when it has none.
  std::string_view pathValue(std::string_view name) const;
};

// What a page writes. Copied to the real response afterwards (sendPage):
// each header name's values replace that name's, the status when one was
// set, then the body, or the representation when one is set.
struct pageResponse {
  int status = 0;  // 0: none set (the real answer's 200 stays)
  headerMap headers;
  std::string body;
  // Bytes served as one representation under the conditional and range
  // rules (If-None-Match, Range, HEAD) instead of the body; `representationName`
  // names it.
  std::shared_ptr<const std::string> representation;
  std::string representationName;

  // A header's first value, "" when absent.
  std::string_view header(std::string_view name) const;
  // Sets a header, replacing earlier values of the same name.
  void setHeader(std::string_view name, std::string value);
  // Sets the status when none is set yet; later calls have no effect.
  void writeHeader(int code);
  // Appends to the body (setting 200 when no status is set yet).
  std::size_t write(std::string_view bytes);
};

// A plain-text answer: the status, "text/plain; charset=utf-8", nosniff, and
// the text followed by a line break in place of the body.
void writePlainError(pageResponse& res, int status, std::string_view text);
// 404 "404 page not found".
void writeNotFound(pageResponse& res);
// A redirect: the status, Location, and for GET and HEAD a small HTML body
// naming the location.
void writeRedirect(const pageRequest& req, pageResponse& res, std::string location, int status);

// The path of a request target (before any "?"), still escaped.
std::string_view rawPathOf(std::string_view target);
// The query of a request target (after the first "?"), "" when none.
std::string_view rawQueryOf(std::string_view target);
// %XX escapes decoded; nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw);

// The path of a request (before any "?"), decoded; "" when it cannot be.
std::string requestPath(const pageRequest& req);

// A number as a path or form gives it (a character, item, icon, template or
// slot): an unsigned decimal number of at most 32 bits, digits only.
std::optional<std::uint32_t> decimalNumberOf(std::string_view text);

// The value of a cookie of the request, none when absent.
std::optional<std::string> requestCookie(const pageRequest& req, std::string_view name);

}  // namespace qv
