#pragma once
// The one awaiting HTTP adapter for requests that run inside the task that
// owns their subject (a live player, an item). The owner's state belongs to
// that task, so the whole exchange is carried there along the owner road
// (world/owner_road.hpp): the body is read first, the handler runs on the
// owner's task against a buffered response, and the buffered response is
// copied to the real one afterwards.
#include "net/http.hpp"
#include "world/owner_road.hpp"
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

// A handler that runs on the owner's task: the owner's state (the zone that
// holds the subject; for nobody a temporary zone inside a world operation;
// before the simulation starts the whole world), the buffered response, the
// request with its body already read, and where the road found the owner.
// characterChangedZone() says the subject is no longer there (the road looks
// it up again); any other error answers 500 with it.
using ownerHandler = std::function<error(server&, zoneHTTPResponse&, const httpRequest&, const ownerPlace&)>;

// What a request asks of its owner; no handler when the request was answered
// at once (a refusal of its path or form).
struct ownerRequest {
  ownerKey key;
  ownerHandler run = {};
  // Runs without waking a sleeping NPC population (a GET of a player).
  bool observe = false;
  // Blocking reads the handler needs (the database), run on the request side
  // before the owner is asked, so that the owner's task never waits on them.
  std::function<void()> prepare = {};
};
using ownerRouter = std::function<ownerRequest(const httpRequest&, zoneHTTPResponse& refusal)>;

// How many times a request follows a subject that keeps changing owner
// before it gives up with 500 and one log line.
inline constexpr int maxOwnerRequestAttempts = 100;

// The adapter: reads the body (at most maxRequestBody), asks `route` for the
// owner and the handler, and runs the handler in the owner's task: 404 when
// nobody owns the key, 500 with the error when the owner failed or the world
// has stopped. Before the simulation starts, the handler runs at once on the
// request task against the whole world.
httpHandler ownerHTTP(server& srv, ownerRouter route);

// A console handler about a live player.
using playerHandler = std::function<void(server&, zoneHTTPResponse&, const httpRequest&)>;

// The adapter of the console's player routes: the {character} path value
// (400 "Invalid player" unless an unsigned 32-bit number) is the owner key.
// GETs of players observe the zone without waking its NPC population;
// anything else wakes it.
httpHandler playerHTTP(server& srv, playerHandler handle);

}  // namespace qv
