#pragma once
// Console requests about a live player. A live character's state belongs to
// the zone task that holds it, so the whole exchange is carried there: the
// body is read first, the handler runs on the zone task against a buffered
// response, and the buffered response is copied to the real one afterwards.
#include "net/http.hpp"
#include "world/zone_runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct server;

// Header names compare without case.
struct headerNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using headerMap = std::map<std::string, std::vector<std::string>, headerNameLess>;

// A response that collects everything a handler writes, so that the handler
// can run on a zone task. Written only on the zone task, read only after the
// zone's answer.
class zoneHTTPResponse {
 public:
  // The header, changed freely until the response is sent.
  headerMap& header() { return header_; }
  // Sets the status when none is set yet; later calls have no effect.
  void writeHeader(int status);
  // Appends to the body (setting 200 when no status is set yet).
  std::size_t write(std::string_view bytes);
  // A plain-text answer, as writePlainError gives it.
  void plainError(int status, std::string_view text);

  int status() const { return status_; }
  const std::string& body() const { return body_; }

  // Copies the collected response to the real one: each header name's values
  // replace that name's, the status when one was set, then the body.
  void send(httpResponse& res);

 private:
  headerMap header_;
  int status_ = 0;
  std::string body_;
};

// A console handler that runs on the zone task: the zone's state, the
// buffered response and the request with its body already read.
using playerHandler = std::function<void(server&, zoneHTTPResponse&, const httpRequest&)>;

// Runs `handle` on the zone when the zone holds the character; otherwise
// answers characterChangedZone() without calling it.
class zonePlayerHTTP final : public zoneCommand {
 public:
  zonePlayerHTTP(std::uint32_t p, httpRequest req, playerHandler h)
      : player(p), request(std::move(req)), handle(std::move(h)) {}
  error execute(server& zone) override;

  std::uint32_t player;
  httpRequest request;
  zoneHTTPResponse response;
  playerHandler handle;
};

// How many times a request follows a character that keeps changing zone
// before it gives up with 500.
inline constexpr int maxPlayerRequestAttempts = 100;

// The request handler that runs `handle` for `player` in the zone that holds
// it and answers the real request: 404 when no zone holds the player, 500
// with the error when its arrival failed or the world has stopped. GETs of
// players observe the zone without waking its NPC population; anything else
// wakes it. Before the simulation starts, the handler runs at once.
httpHandler servePlayerHTTP(server& srv, std::uint32_t player, playerHandler handle);

// The adapter of the console's player routes: with a world runtime, the
// {character} path value (400 "Invalid player" unless an unsigned 32-bit
// number) picks the zone; before the simulation starts, the handler runs at
// once on the request task against the whole world.
httpHandler playerHTTP(server& srv, playerHandler handle);

}  // namespace qv
