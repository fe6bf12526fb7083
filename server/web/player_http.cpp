#include "web/player_http.hpp"

#include "net/await.hpp"
#include "task/log.hpp"
#include "database/identities.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

namespace qv {

bool headerNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

void zoneHTTPResponse::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

std::size_t zoneHTTPResponse::write(std::string_view bytes) {
  writeHeader(200);
  body_.append(bytes);
  return bytes.size();
}

void zoneHTTPResponse::plainError(int status, std::string_view text) {
  httpResponse plain;
  writePlainError(plain, status, text);
  for (const auto& h : plain.headers) header_[h.name] = {h.value};
  writeHeader(plain.status);
  write(plain.body);
}

void zoneHTTPResponse::send(httpResponse& res) {
  for (auto& [name, values] : header_) {
    std::erase_if(res.headers, [&](const httpHeader& h) {
      return !headerNameLess{}(h.name, name) && !headerNameLess{}(name, h.name);
    });
    for (auto& v : values) res.headers.push_back({name, std::move(v)});
  }
  header_.clear();
  if (status_ != 0) res.status = status_;
  res.body.append(body_);
  body_.clear();
}

error zonePlayerHTTP::execute(server& zone) {
  if (!zone.characters.contains(player)) return characterChangedZone();
  handle(zone, response, request);
  return {};
}

namespace {

// The route of `player` as the world directory sees it: none when it knows
// no such character. The hand-over to the directory may block, so it runs on
// the blocking pool; the answer is awaited.
awaitable<result<routeRef>> lookUp(std::shared_ptr<worldRuntime> world, std::uint32_t player) {
  worldLookup request{player, {}};
  const reply<routeRef> answer = request.reply;
  auto handOver = [world, request = std::move(request)]() mutable {
    return world->admissions.send(std::move(request));
  };
  if (const error sent = co_await offload(std::move(handOver))) co_return fail(closedConnection());
  co_return co_await asyncGet(answer);
}

// Hands the command to the zone and awaits its answer; the closed-connection
// error once the zone has ended. The zone's mailbox is unbounded, so the send
// never blocks.
awaitable<error> askZone(zoneRuntime& zone, std::shared_ptr<zoneCommand> command, bool observe) {
  zoneRequest request{observe, std::move(command), reply<error>()};
  const reply<error> answer = request.done;
  if (zone.commands.send(std::move(request))) co_return closedConnection();
  co_return co_await asyncGet(answer);
}

awaitable<void> serveInZone(server* srv, std::uint32_t player, playerHandler handle, httpRequest& req,
                            httpResponse& res) {
  if (!co_await readBodyOrRefuse(req, res, maxRequestBody)) co_return;
  const std::shared_ptr<worldRuntime> world = srv->world;
  if (!world) {
    // Before the simulation starts the server value holds the whole world
    // and the request task may use it directly.
    zoneHTTPResponse buffered;
    handle(*srv, buffered, req);
    buffered.send(res);
    co_return;
  }
  // The zone gets its own copy, with the body already read, so that nothing
  // it holds depends on the request task once the answer is in.
  httpRequest copy = req;
  copy.bodyReader = nullptr;
  const bool observe = req.method == "GET" && player < firstNPCID;

  for (int attempt = 0; attempt < maxPlayerRequestAttempts; ++attempt) {
    const result<routeRef> route = co_await lookUp(world, player);
    if (!route) {
      writePlainError(res, 500, route.error().message());
      co_return;
    }
    if (!*route) {
      writeNotFound(res);
      co_return;
    }
    co_await asyncWait((*route)->ready);
    if ((*route)->err == characterChangedZone()) continue;
    if ((*route)->err) {
      writePlainError(res, 500, (*route)->err.message());
      co_return;
    }
    // A fresh command per attempt: the zone that refused the last one may
    // still hold it.
    auto command = std::make_shared<zonePlayerHTTP>(player, copy, handle);
    std::shared_ptr<zoneCommand> asked = command;  // named: coroutine arguments must not be temporaries
    const error err = co_await askZone(*(*route)->zone, asked, observe);
    if (err == characterChangedZone()) continue;
    if (err) {
      writePlainError(res, 500, err.message());
      co_return;
    }
    command->response.send(res);
    co_return;
  }
  // The directory and the zones never agreed: give up rather than loop.
  logf("Player request {} {} for character {}: gave up after {} attempts, the character kept changing zone", req.method,
       requestPath(req), player, maxPlayerRequestAttempts);
  writePlainError(res, 500, characterChangedZone().message());
}

awaitable<void> servePlayerRoute(server* srv, playerHandler handle, httpRequest& req, httpResponse& res) {
  // Every player handler refuses a {character} that is not an unsigned
  // 32-bit number, so the adapter checks it first in both modes.
  const auto id = playerIDOf(req.pathValue("character"));
  if (!id) {
    writePlainError(res, 400, "Invalid player");
    co_return;
  }
  co_await serveInZone(srv, *id, std::move(handle), req, res);
}

}  // namespace

httpHandler servePlayerHTTP(server& srv, std::uint32_t player, playerHandler handle) {
  server* s = &srv;
  return [s, player, handle = std::move(handle)](httpRequest& req, httpResponse& res) {
    return serveInZone(s, player, handle, req, res);
  };
}

httpHandler playerHTTP(server& srv, playerHandler handle) {
  server* s = &srv;
  return [s, handle = std::move(handle)](httpRequest& req, httpResponse& res) {
    return servePlayerRoute(s, handle, req, res);
  };
}

}  // namespace qv
