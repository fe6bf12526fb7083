#pragma once
// The request parser of the HTTP servers, apart from the sockets so that the
// fuzzer and tests feed it bytes directly. Network layer only: names Beast.
#include "net/http.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace qv {

// The whole request header (request line and fields) may hold at most 1 MiB.
inline constexpr std::size_t maxRequestHeader = 1 << 20;
// The longest request target, header name or header value taken. Beast keeps
// a field's name and value behind 16-bit offsets and throws on anything
// longer; that throw, from inside a read, would leave the connection with
// no answer and nobody to close it, so the parser refuses such a field first.
inline constexpr std::size_t maxHeaderField = 65533;

// The bytes request bodies may still take. Accounted by what their strings
// hold (capacity), so the bound is on memory, not on what was declared.
class bodyMemory {
 public:
  explicit bodyMemory(std::size_t bytes) : left_(bytes) {}
  bool take(std::size_t n);
  void give(std::size_t n) { left_.fetch_add(n); }
  std::size_t left() const { return left_.load(); }

 private:
  std::atomic<std::size_t> left_;
};
// The process-wide bound of maxRequestBodies, shared by every server and
// both HTTP versions.
std::shared_ptr<bodyMemory> processBodyMemory();

using beastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// request_parser with the field limits above: a target, name or value over
// maxHeaderField fails the read with http::error::header_limit, like a header
// over maxRequestHeader. The limits are set by the constructor.
class httpRequestParser final : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  httpRequestParser();

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

// The status and text answered to a request whose header could not be read:
// 431 for a header or field over its limit, 400 for anything else malformed.
struct httpRefusal {
  int status = 400;
  std::string_view text;
};
httpRefusal headerRefusal(const boost::beast::error_code& ec);

// The request handlers see.
httpRequest toHTTPRequest(beastRequest&& msg, const netAddress& remote, bool tls);
// The same from a header alone (the body is read later, if at all).
httpRequest toHTTPRequest(const beastRequest& header, const netAddress& remote, bool tls);

}  // namespace qv
