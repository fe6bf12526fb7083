#pragma once
// A tiny HTTP/1.1 client for tests: one request per connection
// ("Connection: close"), plain or over TLS (the certificate is not checked:
// the server's own is self-signed).
#include "support/net_client.hpp"

#include <map>
#include <string>

namespace qv::testing {

struct httpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Parses a whole response (status line, headers, body up to the end).
result<httpReply> parseHTTPReply(const std::string& raw);

// Sends `raw` as it is and parses what comes back until the server ends the
// stream.
result<httpReply> httpExchange(int port, const std::string& raw, bool tls = false,
                               milliseconds timeout = defaultTimeout);

// The same from the local IPv4 address `source` (any of 127.0.0.0/8).
result<httpReply> httpExchangeFrom(const std::string& source, int port, const std::string& raw, bool tls = false,
                                   milliseconds timeout = defaultTimeout);

result<httpReply> httpRequest(int port, std::string_view method, std::string_view target, bool tls = false,
                              std::string_view body = {}, milliseconds timeout = defaultTimeout);

inline result<httpReply> httpGet(int port, std::string_view target, milliseconds timeout = defaultTimeout) {
  return httpRequest(port, "GET", target, false, {}, timeout);
}
inline result<httpReply> httpsGet(int port, std::string_view target, milliseconds timeout = defaultTimeout) {
  return httpRequest(port, "GET", target, true, {}, timeout);
}

}  // namespace qv::testing
