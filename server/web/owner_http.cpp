#include "web/owner_http.hpp"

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

namespace {

// One attempt's run of the handler on the owner's task.
class ownerHTTPCommand final : public zoneCommand {
 public:
  ownerHTTPCommand(std::shared_ptr<const httpRequest> req, ownerHandler h, ownerPlace p)
      : request(std::move(req)), handle(std::move(h)), place(p) {}
  error execute(server& zone) override { return handle(zone, response, *request, place); }

  const std::shared_ptr<const httpRequest> request;
  const ownerHandler handle;
  const ownerPlace place;
  zoneHTTPResponse response;
};

std::string_view keyKind(const ownerKey& key) {
  switch (key.what) {
    case ownerKey::kind::character:
      return "character";
    case ownerKey::kind::item:
      return "item";
    case ownerKey::kind::playfield:
      return "playfield";
    case ownerKey::kind::nobody:
      break;
  }
  return "nobody";
}

awaitable<void> serveInOwner(server* srv, ownerRouter route, httpRequest& req, httpResponse& res) {
  if (!co_await readBodyOrRefuse(req, res, maxRequestBody)) co_return;
  zoneHTTPResponse refusal;
  ownerRequest asked = route(req, refusal);
  if (!asked.run) {
    refusal.send(res);
    co_return;
  }
  if (asked.prepare) {
    auto prepare = asked.prepare;
    co_await offload(std::move(prepare));
  }
  const std::shared_ptr<worldRuntime> world = srv->world;
  if (!world) {
    // Before the simulation starts the server value holds the whole world
    // and the request task may use it directly.
    zoneHTTPResponse buffered;
    const error err = asked.run(*srv, buffered, req, ownerPlace{asked.key, 0});
    if (err) {
      writePlainError(res, 500, err.message());
    } else {
      buffered.send(res);
    }
    co_return;
  }
  // The owner gets its own copy, with the body already read, so that nothing
  // it holds depends on the request task once the answer is in.
  auto copy = std::make_shared<httpRequest>(req);
  copy->bodyReader = nullptr;
  copy->acceptWebSocket = nullptr;
  // The command of the attempt that answered is the last one made.
  auto last = std::make_shared<std::shared_ptr<ownerHTTPCommand>>();
  ownerAsk ask{.command =
                   [copy, run = asked.run, last](const ownerPlace& place) {
                     *last = std::make_shared<ownerHTTPCommand>(copy, run, place);
                     return std::shared_ptr<zoneCommand>(*last);
                   },
               .admission = true,
               .observe = asked.observe,
               .attempts = maxOwnerRequestAttempts,
               .services = srv};
  ownerRoad road(*world, asked.key, std::move(ask));
  for (bool done = false; !done;) {
    switch (road.next()) {
      case ownerRoad::step::work: {
        // A hand-over to the directory or a database read may block.
        auto work = [&road] { road.work(); };
        co_await offload(std::move(work));
        break;
      }
      case ownerRoad::step::wait: {
        const qv::signal pending = road.pending();
        co_await asyncWait(pending);
        break;
      }
      case ownerRoad::step::done:
        done = true;
        break;
    }
  }
  const ownerAnswer& answer = road.answer();
  if (answer.gaveUp) {
    // The directory and the zones never agreed: give up rather than loop.
    logf("{} {} for {} {}: gave up after {} attempts, its owner kept changing", req.method, requestPath(req),
         keyKind(asked.key), asked.key.id, maxOwnerRequestAttempts);
  }
  if (answer.err == noOwner()) {
    writeNotFound(res);
  } else if (answer.err) {
    writePlainError(res, 500, answer.err.message());
  } else if (*last) {
    (*last)->response.send(res);
  }
}

}  // namespace

httpHandler ownerHTTP(server& srv, ownerRouter route) {
  server* s = &srv;
  return
      [s, route = std::move(route)](httpRequest& req, httpResponse& res) { return serveInOwner(s, route, req, res); };
}

httpHandler playerHTTP(server& srv, playerHandler handle) {
  return ownerHTTP(srv, [handle = std::move(handle)](const httpRequest& req, zoneHTTPResponse& refusal) {
    // Every player handler refuses a {character} that is not an unsigned
    // 32-bit number, so the adapter checks it first in both modes.
    const auto id = playerIDOf(req.pathValue("character"));
    if (!id) {
      refusal.plainError(400, "Invalid player");
      return ownerRequest{};
    }
    return ownerRequest{
        .key = ownerKey::character(*id),
        .run = [handle](server& zone, zoneHTTPResponse& res, const httpRequest& r, const ownerPlace&) -> error {
          handle(zone, res, r);
          return {};
        },
        .observe = req.method == "GET" && *id < firstNPCID};
  });
}

}  // namespace qv
