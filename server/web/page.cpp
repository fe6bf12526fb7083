/*
 * Holds a page's answer in memory and borrows the net-level helpers for plain errors, redirects
 * and cookies. For those it builds a temporary net-level request or response with just the parts
 * the helper needs, calls it, and copies the result back through `takeAnswer`. Writing to a
 * response fixes its status at 200 unless one was set earlier.
 */
#include "web/page.hpp"

#include "net/http.hpp"
#include "web/admin_gate.hpp"
#include "web/router.hpp"

#include <algorithm>
#include <cctype>

namespace qv {

bool headerNameLess::operator()(std::string_view a, std::string_view b) const {
  // Bytes are taken as unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

std::string_view pageRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameHeaderWord(key, name)) return value;
  }
  return {};
}

std::string_view pageRequest::pathValue(std::string_view name) const {
  for (const auto& [key, value] : pathValues) {
    if (key == name) return value;
  }
  return {};
}

std::string_view pageResponse::header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() || it->second.empty() ? std::string_view{} : std::string_view(it->second.front());
}

void pageResponse::setHeader(std::string_view name, std::string value) {
  const auto it = headers.find(name);
  // Erased first so that the new spelling of the name is stored; assigning to an existing key
  // would keep the old one.
  if (it != headers.end()) headers.erase(it);
  headers[std::string(name)] = {std::move(value)};
}

void pageResponse::writeHeader(int code) {
  if (status == 0) status = code;
}

std::size_t pageResponse::write(std::string_view bytes) {
  writeHeader(200);
  body.append(bytes);
  return bytes.size();
}

namespace {

// Takes what a net-level writer put on `from` into the page's answer.
void takeAnswer(pageResponse& to, httpResponse& from) {
  for (auto& h : from.headers) to.setHeader(h.name, std::move(h.value));
  // Assigned directly, since `writeHeader` would keep a status the page had set before.
  to.status = from.status;
  to.body = std::move(from.body);
}

}  // namespace

void writePlainError(pageResponse& res, int status, std::string_view text) {
  httpResponse plain;
  writePlainError(plain, status, text);
  // A representation left in place would be served instead of the error text.
  res.representation.reset();
  takeAnswer(res, plain);
}

void writeNotFound(pageResponse& res) { writePlainError(res, 404, "404 page not found"); }

void writeRedirect(const pageRequest& req, pageResponse& res, std::string location, int status) {
  httpRequest head;
  head.method = req.method;
  httpResponse moved;
  // The type goes along because the net-level redirect writes its HTML body only when none is set.
  if (const std::string_view type = res.header("Content-Type"); !type.empty()) {
    moved.setHeader("Content-Type", std::string(type));
  }
  moved.body = std::move(res.body);
  writeRedirect(head, moved, std::move(location), status);
  takeAnswer(res, moved);
}

std::string requestPath(const pageRequest& req) { return unescapePath(rawPathOf(req.target)).value_or(""); }

std::optional<std::string> requestCookie(const pageRequest& req, std::string_view name) {
  httpRequest head;
  for (const auto& [key, value] : req.headers) {
    if (sameHeaderWord(key, "Cookie")) head.headers.push_back({key, value});
  }
  return requestCookie(head, name);
}

}  // namespace qv
