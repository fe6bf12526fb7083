/*
 * Speaks the client side of WebSocket by hand over a plain TCP connection, so that tests control
 * single frames, close codes and abrupt ends. connect() performs the HTTP upgrade and leaves
 * surplus bytes in buffered_, from which take() serves read(), refilling it from the socket. Sends
 * go through sendFrame(), which masks the payload. On top of that sit the messages of a resumable
 * stream (handshake, positioned data, acknowledgement, close control) and the framing of chat
 * packets carried as bytes.
 */
#include "support/websocket_client.hpp"

#include "support/http_client.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>

namespace qv::testing {

namespace {

std::string wsBase64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, and returns the length
  // without it: 16 bytes need 4 * 6 + 1 = 25 and leave 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string wsRandomBytes(std::size_t n) {
  // Seeded once per thread, so threads share no generator state and need no lock.
  static thread_local std::mt19937 gen(std::random_device{}());
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

}  // namespace

// Opens the socket and asks for the upgrade. A refusal by the server is not an error here: the
// client comes back with its status, headers and body, so a caller must check for status 101
// before using it for frames.
result<wsClient> wsClient::connect(int port, const wsOptions& o) {
  auto conn =
      o.source.empty() ? tcpClient::connect(port, o.timeout) : tcpClient::connectFrom(o.source, port, o.timeout);
  if (!conn) return fail(conn.error());
  wsClient c(std::move(*conn));
  std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: " +
                    wsBase64(wsRandomBytes(16)) + "\r\n";
  if (!o.subprotocol.empty()) req += "Sec-WebSocket-Protocol: " + o.subprotocol + "\r\n";
  for (const auto& [name, value] : o.headers) req += name + ": " + value + "\r\n";
  req += "\r\n";
  if (error err = c.conn_.write(req, o.timeout)) return fail(err);
  // The answer's header, then (for a refusal) its body up to its length.
  std::string raw;
  while (raw.find("\r\n\r\n") == std::string::npos) {
    auto some = c.conn_.readSome(o.timeout);
    if (!some) return fail(some.error());
    if (some->empty()) break;
    raw += *some;
  }
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return fail(error("websocket: no answer header"));
  auto parsed = parseHTTPReply(raw.substr(0, end + 4));
  if (!parsed) return fail(parsed.error());
  c.status = parsed->status;
  c.headers = parsed->headers;
  // The server may send its first frames together with the header; those bytes are kept for
  // take().
  c.buffered_ = raw.substr(end + 4);
  if (c.status == 101) {
    if (const auto it = c.headers.find("sec-websocket-protocol"); it != c.headers.end()) c.subprotocol = it->second;
    return c;
  }
  // Without a content-length the body stays empty. A connection that ends early leaves the part
  // that came.
  std::size_t length = 0;
  if (const auto it = c.headers.find("content-length"); it != c.headers.end()) length = std::stoul(it->second);
  while (c.buffered_.size() < length) {
    auto some = c.conn_.readSome(o.timeout);
    if (!some || some->empty()) break;
    c.buffered_ += *some;
  }
  c.body = c.buffered_.substr(0, length);
  return c;
}

// Writes one frame as given, so a caller can send fragments (fin false, then opcode 0) or
// out-of-order frames. The second byte always carries 0x80, the mask bit required of clients. A
// final text frame of 300 bytes starts 0x81, 0xFE, 0x01, 0x2C, followed by the mask.
error wsClient::sendFrame(int opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  const std::string mask = wsRandomBytes(4);
  f += mask;
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return conn_.write(f);
}

error wsClient::sendClose(std::uint16_t code, std::string_view reason) {
  std::string p;
  // The code goes first, high byte leading: 1000 becomes 0x03, 0xE8.
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p += reason;
  return sendFrame(8, p);
}

// Returns exactly n bytes, in as many socket reads as that takes, all under one deadline. Bytes
// beyond n stay in buffered_ for the next call, and so does a partial amount when the time runs
// out.
result<std::string> wsClient::take(std::size_t n, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered_.size() < n) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(error("websocket: timed out"));
    auto some = conn_.readSome(left);
    if (!some) {
      // A reset reads as the end.
      ended = true;
      return fail(some.error());
    }
    if (some->empty()) {
      ended = true;
      return fail(error("websocket: the socket ended without a close frame"));
    }
    buffered_ += *some;
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

// Assembles one whole message from its fragments, handling control frames that arrive between
// them. Each take() gets the full timeout anew, so a message in several pieces can take longer
// than `timeout` in all.
result<wsMessage> wsClient::read(milliseconds timeout) {
  wsMessage m;
  std::string data;
  int first = -1;
  for (;;) {
    auto head = take(2, timeout);
    if (!head) return fail(head.error());
    const auto b0 = static_cast<unsigned char>((*head)[0]);
    const auto b1 = static_cast<unsigned char>((*head)[1]);
    const int opcode = b0 & 0x0f;
    const bool fin = (b0 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7f;
    // 126 announces a 2 byte length and 127 an 8 byte one, high byte first: 126, 0x01, 0x2C means
    // 300.
    if (len == 126 || len == 127) {
      auto ext = take(len == 126 ? 2 : 8, timeout);
      if (!ext) return fail(ext.error());
      len = 0;
      for (const char ch : *ext) len = (len << 8) | static_cast<unsigned char>(ch);
    }
    std::string mask;
    if (b1 & 0x80) {
      auto mk = take(4, timeout);
      if (!mk) return fail(mk.error());
      mask = *mk;
    }
    auto payload = take(static_cast<std::size_t>(len), timeout);
    if (!payload) return fail(payload.error());
    if (!mask.empty()) {
      for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
    }
    if (opcode == 9) {
      // A pong must carry the ping's payload back. The loop then goes on, keeping the fragments
      // gathered so far.
      if (error err = sendFrame(10, *payload)) return fail(err);
      continue;
    }
    if (opcode == 10) continue;
    if (opcode == 8) {
      m.what = wsMessage::close;
      // 1005 stands for a close frame without a code and may not be sent itself, which is why the
      // answer below uses 1000 instead. Fragments of an unfinished message are dropped.
      m.code = 1005;
      if (payload->size() >= 2) {
        m.code = static_cast<std::uint16_t>((static_cast<unsigned char>((*payload)[0]) << 8) |
                                            static_cast<unsigned char>((*payload)[1]));
        m.reason = payload->substr(2);
      }
      // Answer it, as a browser does.
      if (answersClose) (void)sendClose(m.code == 1005 ? 1000 : m.code);
      return m;
    }
    // Continuation frames have opcode 0, so the type of the message is the one its first fragment
    // gave.
    if (opcode != 0) first = opcode;
    data += *payload;
    if (fin) break;
  }
  m.what = first == 2 ? wsMessage::binary : wsMessage::text;
  m.data = std::move(data);
  return m;
}

void wsClient::dropAbruptly() {
  if (conn_.fd() >= 0) {
    // Lingering for zero seconds makes the close discard unsent data and send a reset, so the
    // server sees neither a close frame nor an orderly end.
    linger l{1, 0};
    ::setsockopt(conn_.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  conn_.close();
}

error wsClient::sendHandshake(std::string_view stream, std::string_view received, std::string_view acknowledged) {
  nlohmann::json j{{"stream", stream}, {"received", received}, {"acknowledged", acknowledged}};
  return sendText(j.dump());
}

error wsClient::sendData(std::uint64_t position, std::string_view payload) {
  std::string f(8, '\0');
  // Position 258 becomes six zero bytes, then 0x01, 0x02; parseStreamFrame reads it back the same
  // way.
  for (int i = 0; i < 8; ++i) f[static_cast<std::size_t>(i)] = static_cast<char>((position >> (56 - 8 * i)) & 0xff);
  f += payload;
  return sendBinary(f);
}

error wsClient::sendAcknowledgement(std::uint64_t received) {
  // The count travels as a string of digits, the form parseStreamAcknowledgement insists on;
  // digits need no escaping.
  return sendText("{\"received\":\"" + std::to_string(received) + "\"}");
}

// This is an ordinary text message of the stream protocol, not a WebSocket close frame: the socket
// stays open.
error wsClient::sendCloseControl() { return sendText("{\"close\":true}"); }

std::optional<wsStreamFrame> parseStreamFrame(const std::string& message) {
  // Exactly 8 bytes is a valid frame with an empty payload.
  if (message.size() < 8) return std::nullopt;
  wsStreamFrame f;
  for (int i = 0; i < 8; ++i)
    f.position = (f.position << 8) | static_cast<unsigned char>(message[static_cast<std::size_t>(i)]);
  f.payload = message.substr(8);
  return f;
}

std::optional<std::uint64_t> parseStreamAcknowledgement(const std::string& message) {
  // With exceptions turned off, bad JSON yields a discarded value, so other text messages can be
  // passed in and simply answer nullopt.
  const auto j = nlohmann::json::parse(message, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.size() != 1 || !j.contains("received") || !j["received"].is_string()) {
    return std::nullopt;
  }
  const std::string text = j["received"].get<std::string>();
  // std::stoull alone would also take " 12", "-1" and "12x".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

// Puts a 4 byte header before the body, type then length, both high byte first. The length has 16
// bits, so a body must not exceed 65535 bytes.
std::string chatFrame(std::uint16_t type, std::string_view body) {
  std::string f;
  f.push_back(static_cast<char>(type >> 8));
  f.push_back(static_cast<char>(type & 0xff));
  f.push_back(static_cast<char>(body.size() >> 8));
  f.push_back(static_cast<char>(body.size() & 0xff));
  f += body;
  return f;
}

// Cuts the complete frames off the front of `bytes` and leaves an unfinished one there, so the
// caller can append more and call again. From 00 05 00 02 'h' 'i' 00 it returns type 5 with body
// "hi" and leaves the last byte.
std::vector<chatFrameRead> takeChatFrames(std::string& bytes) {
  std::vector<chatFrameRead> out;
  while (bytes.size() >= 4) {
    const auto len =
        static_cast<std::size_t>((static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]));
    if (bytes.size() < 4 + len) break;
    chatFrameRead f;
    f.type =
        static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]));
    f.body = bytes.substr(4, len);
    bytes.erase(0, 4 + len);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qv::testing
