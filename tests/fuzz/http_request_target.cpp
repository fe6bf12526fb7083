// An HTTP request read as the servers read it: header, then body, the bytes
// arriving in pieces; a request that is read keeps the field limits, and its
// target's clean form is a fixed point.
#include "fuzz_targets.hpp"
#include "stream_input.hpp"

#include "app/options.hpp"
#include "net/http_parser.hpp"

#include <boost/asio/buffer.hpp>

#include <cstdlib>

namespace qv {

namespace http = boost::beast::http;

int fuzzHTTPRequest(const std::uint8_t* data, std::size_t size) {
  const auto pieces = streamPieces(data, size);
  httpRequestParser parser;
  boost::beast::error_code ec;
  std::string buffer;  // what the parser has not taken yet, like the server's buffer
  std::size_t next = 0;
  while (!parser.is_done()) {
    if (next < pieces.size()) {
      buffer.append(pieces[next].begin(), pieces[next].end());
      ++next;
    } else {
      // As Beast's read does at the end of the stream: a parser that took
      // nothing yet reports the end itself.
      if (!parser.got_some()) return 0;
      parser.put_eof(ec);
      break;
    }
    for (;;) {
      const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (ec || parser.is_done() || used == 0) break;
    }
    if (ec == http::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) break;
  }
  if (ec) {
    const httpRefusal refusal = headerRefusal(ec);
    if (refusal.status != 400 && refusal.status != 413 && refusal.status != 431) std::abort();
    return 0;
  }
  if (!parser.is_done()) return 0;
  const httpRequest req = toHTTPRequest(parser.release(), netAddress{"127.0.0.1", 1}, false);
  if (req.target.size() > maxHeaderField || req.body.size() > maxRequestBody) std::abort();
  for (const auto& h : req.headers) {
    if (h.name.size() > maxHeaderField || h.value.size() > maxHeaderField) std::abort();
  }
  const std::string clean = cleanPath(req.target);
  if (cleanPath(clean) != clean) std::abort();
  (void)validBaseURL(req.target);
  return 0;
}

}  // namespace qv
