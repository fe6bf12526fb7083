#pragma once
// HTTP/2 for tests: a blocking TLS connection that offers protocols by ALPN,
// a client on libnghttp2 that sends many requests on one connection, and raw
// frames for the tests that misbehave on purpose.
#include "support/net_client.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

// A TLS connection to 127.0.0.1:port (the certificate is not checked).
class tlsClient {
 public:
  tlsClient();
  ~tlsClient();
  tlsClient(tlsClient&&) noexcept;
  tlsClient& operator=(tlsClient&&) noexcept;

  // `alpn` lists the protocols offered, in ALPN wire form ("\x02h2..."); empty
  // offers none.
  static result<tlsClient> connect(int port, std::string_view alpn, milliseconds timeout = defaultTimeout);
  // The protocol the server chose, "" for none.
  std::string protocol() const;
  error write(std::string_view data);
  // What arrives next; "" when the server ended the connection (cleanly or not).
  result<std::string> readSome();
  // Drops the connection at once, without saying goodbye.
  void close();

 private:
  struct state;
  std::unique_ptr<state> st_;
};

inline constexpr std::string_view alpnH2 = "\x02h2";
inline constexpr std::string_view alpnH2AndHTTP11 = "\x02h2\x08http/1.1";

struct h2Request {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct h2Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool ended = false;       // the stream ended (answered or reset)
  std::uint32_t reset = 0;  // the error code of a reset stream, 0 otherwise
};

// An HTTP/2 connection; requests beyond the server's stream limit wait in the
// client library until a stream ends.
class h2Client {
 public:
  ~h2Client();
  static result<std::unique_ptr<h2Client>> connect(int port, milliseconds timeout = defaultTimeout);
  // Sends the requests and waits until every one has ended. An error when the
  // connection ends first or breaks.
  result<std::vector<h2Reply>> exchange(const std::vector<h2Request>& requests);
  // Whether the server has said GOAWAY.
  bool goneAway() const;

  struct state;

 private:
  explicit h2Client(std::unique_ptr<state> st);
  std::unique_ptr<state> st_;
};

// The requests on one new connection.
result<std::vector<h2Reply>> h2Exchange(int port, const std::vector<h2Request>& requests,
                                        milliseconds timeout = defaultTimeout);

// Raw frames.
inline constexpr std::string_view h2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum h2FrameType : std::uint8_t {
  h2Data = 0,
  h2Headers = 1,
  h2RstStream = 3,
  h2Settings = 4,
  h2Ping = 6,
  h2GoAway = 7,
  h2WindowUpdate = 8,
};
inline constexpr std::uint8_t h2EndStream = 0x1, h2EndHeaders = 0x4, h2Ack = 0x1;
std::string h2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {});
struct h2RawFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
// Takes the whole frames off the front of `buffer`.
std::vector<h2RawFrame> takeFrames(std::string& buffer);
// A request header block of only static-table entries: the method (GET or
// POST), scheme https and path "/".
std::string h2RootRequestBlock(bool post);

}  // namespace qv::testing
