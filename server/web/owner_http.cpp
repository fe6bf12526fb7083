#include "web/owner_http.hpp"

#include "database/identities.hpp"
#include "database/zone_reads.hpp"
#include "net/await.hpp"
#include "task/log.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"
#include "web/serve_content.hpp"
#include "web/static_files.hpp"
#include "world/world_runtime.hpp"

#include <memory>
#include <utility>

namespace qv {

pageRequest pageOf(const httpRequest& req, error bodyError) {
  pageRequest page;
  page.method = req.method;
  page.target = req.target;
  page.headers.reserve(req.headers.size());
  for (const httpHeader& h : req.headers) page.headers.emplace_back(h.name, h.value);
  page.body = req.body;
  page.bodyError = std::move(bodyError);
  page.remote = {req.remote.ip, req.remote.port};
  page.tls = req.tls;
  page.cancelled = req.cancelled;
  page.strippedPrefix = req.strippedPrefix;
  page.pathValues = req.pathValues;
  return page;
}

void sendPage(pageResponse& page, const httpRequest& req, httpResponse& res) {
  for (auto& [name, values] : page.headers) {
    std::erase_if(res.headers, [&](const httpHeader& h) { return sameHeaderWord(h.name, name); });
    for (auto& v : values) res.headers.push_back({name, std::move(v)});
  }
  page.headers.clear();
  if (page.status != 0) res.status = page.status;
  if (page.representation) {
    const std::shared_ptr<const std::string> bytes = std::move(page.representation);
    serveContent(req, res, page.representationName, "", *bytes, bytes);
    return;
  }
  res.body.append(page.body);
  page.body.clear();
}

namespace {

// One attempt's run of the handler on the owner's task.
class ownerHTTPCommand final : public zoneCommand {
 public:
  ownerHTTPCommand(std::shared_ptr<const pageRequest> req, ownerHandler h, ownerPlace p)
      : request(std::move(req)), handle(std::move(h)), place(p) {}
  error execute(server& zone) override {
    // On a zone task the page reads no database (the tripwire of debug
    // builds); a world operation's temporary zone may import what it edits.
    if (place.holder.what == ownerKey::kind::nobody) return handle(zone, response, *request, place);
    const consolePageOnZone mark(request->target);
    return handle(zone, response, *request, place);
  }

  const std::shared_ptr<const pageRequest> request;
  const ownerHandler handle;
  const ownerPlace place;
  pageResponse response;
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
  // The owner gets its own copy, with the body already read, so that nothing
  // it holds depends on the request task once the answer is in.
  const auto asked = std::make_shared<const pageRequest>(pageOf(req));
  pageResponse refusal;
  ownerRequest request = route(*srv, *asked, refusal);
  if (!request.run) {
    sendPage(refusal, req, res);
    co_return;
  }
  if (request.prepare) {
    auto prepare = request.prepare;
    co_await offload(std::move(prepare));
  }
  const std::shared_ptr<worldRuntime> world = srv->world;
  if (!world) {
    // Before the simulation starts the server value holds the whole world.
    pageResponse page;
    auto run = [srv, &request, &page, &asked] { return request.run(*srv, page, *asked, ownerPlace{request.key, 0}); };
    const error err = co_await offload(std::move(run));
    if (err) writePlainError(page, 500, err.message());
    sendPage(page, req, res);
    co_return;
  }
  // The command of the attempt that answered is the last one made.
  auto last = std::make_shared<std::shared_ptr<ownerHTTPCommand>>();
  ownerAsk ask{.command =
                   [asked, run = request.run, last](const ownerPlace& place) {
                     *last = std::make_shared<ownerHTTPCommand>(asked, run, place);
                     return std::shared_ptr<zoneCommand>(*last);
                   },
               .admission = true,
               .observe = request.observe,
               .attempts = maxOwnerRequestAttempts,
               .services = srv};
  ownerRoad road(*world, request.key, std::move(ask));
  // A hand-over to the directory or a database read may block: travel runs them on the pool.
  co_await travel(road);
  const ownerAnswer& answer = road.answer();
  if (answer.gaveUp) {
    // The directory and the zones never agreed: give up rather than loop.
    logf("{} {} for {} {}: gave up after {} attempts, its owner kept changing", req.method, requestPath(req),
         keyKind(request.key), request.key.id, maxOwnerRequestAttempts);
  }
  if (answer.err == noOwner() && request.missing) {
    pageResponse page;
    request.missing(page);
    sendPage(page, req, res);
  } else if (answer.err == noOwner()) {
    writeNotFound(res);
  } else if (answer.err) {
    writePlainError(res, 500, answer.err.message());
  } else if (*last) {
    sendPage((*last)->response, req, res);
  }
}

// The body a page reads: `limit` bytes at most; what went wrong stays for
// the page to answer.
awaitable<pageRequest> readPage(httpRequest& req, std::size_t limit) {
  error bodyError;
  if (limit > 0) bodyError = co_await readBody(req, limit);
  co_return pageOf(req, std::move(bodyError));
}

awaitable<void> servePlain(server* srv, plainPage p, httpRequest& req, httpResponse& res) {
  const pageRequest asked = co_await readPage(req, p.bodyLimit);
  pageResponse page;
  auto run = [srv, &p, &asked, &page] { p.run(*srv, asked, page); };
  co_await offload(std::move(run));
  sendPage(page, req, res);
}

// Queues a password derivation under the request's peer address (so that
// one address cannot crowd out the others), withdrawn when the request is
// cancelled. passwordQueueFull() when there is no room.
result<reply<result<passwordKey>>> queueRequestHash(const std::shared_ptr<passwordHasher>& hasher,
                                                    const pageRequest& req, std::string password,
                                                    std::vector<std::uint8_t> salt) {
  if (!hasher || !*hasher) return fail(error("the password hasher is not running"));
  auto pending = hasher->submit(std::move(password), std::move(salt), req.remote.ip);
  if (!pending) return fail(pending.error());
  const passwordHasher h = *hasher;
  const std::uint64_t id = pending->id;
  // A request that ends first (its client gone) takes its place back; once
  // answered, withdrawing finds nothing.
  req.cancelled.onClose([h, id] { h.withdraw(id); });
  return pending->done;
}

// A failed derivation: 503 with `busyText` when the queue had no room, else
// 500 with the error's text.
void writeHashFailure(pageResponse& res, const error& err, std::string_view busyText) {
  if (err == passwordQueueFull()) {
    writePlainError(res, 503, busyText);
  } else {
    writePlainError(res, 500, err.message());
  }
}

// The password adapter: the page's first half, the derivation awaited
// without holding a thread, then its second half.
awaitable<void> servePassword(server* srv, passwordPage p, httpRequest& req, httpResponse& res) {
  const pageRequest asked = co_await readPage(req, p.bodyLimit);
  pageResponse page;
  std::optional<passwordStep> step;
  auto first = [srv, &p, &asked, &page, &step] { step = p.run(*srv, asked, page); };
  co_await offload(std::move(first));
  if (step) {
    auto queued = queueRequestHash(srv->passwordHasher, asked, std::move(step->password), std::move(step->salt));
    if (!queued) {
      writeHashFailure(page, queued.error(), step->busyText);
    } else {
      const result<passwordKey> key = co_await asyncGet(*queued);
      if (!key) {
        writeHashFailure(page, key.error(), step->busyText);
      } else {
        auto then = [srv, &step, &asked, &page, &key] { step->then(*srv, asked, page, *key); };
        co_await offload(std::move(then));
      }
    }
  }
  sendPage(page, req, res);
}

}  // namespace

httpHandler ownerHTTP(server& srv, ownerRouter route) {
  server* s = &srv;
  return
      [s, route = std::move(route)](httpRequest& req, httpResponse& res) { return serveInOwner(s, route, req, res); };
}

ownerRequest playerRequest(const pageRequest& req, pageResponse& refusal, playerHandler run,
                           std::function<void()> prepare) {
  // Every player handler refuses a {character} that is not an unsigned
  // 32-bit number, so it is checked here first in both modes.
  const auto id = decimalNumberOf(req.pathValue("character"));
  if (!id) {
    writePlainError(refusal, 400, "Invalid player");
    return ownerRequest{};
  }
  return ownerRequest{
      .key = ownerKey::character(*id),
      .run = [run = std::move(run)](server& zone, pageResponse& res, const pageRequest& r, const ownerPlace&) -> error {
        run(zone, res, r);
        return {};
      },
      .observe = req.method == "GET" && *id < firstNPCID,
      .prepare = std::move(prepare)};
}

httpHandler playerHTTP(server& srv, playerHandler handle) {
  return ownerHTTP(srv, [handle = std::move(handle)](server&, const pageRequest& req, pageResponse& refusal) {
    return playerRequest(req, refusal, handle);
  });
}

httpHandler pageHTTP(server& srv, page p, const embeddedFS& assets) {
  server* s = &srv;
  return std::visit(
      [s, &assets](auto& run) -> httpHandler {
        using T = std::decay_t<decltype(run)>;
        if constexpr (std::is_same_v<T, plainPage>) {
          return [s, run](httpRequest& req, httpResponse& res) { return servePlain(s, run, req, res); };
        } else if constexpr (std::is_same_v<T, passwordPage>) {
          return [s, run](httpRequest& req, httpResponse& res) { return servePassword(s, run, req, res); };
        } else if constexpr (std::is_same_v<T, ownerPage>) {
          return ownerHTTP(*s, std::move(run.route));
        } else if constexpr (std::is_same_v<T, assetPage>) {
          return staticFile(assets, std::move(run.name));
        } else {
          static_assert(std::is_same_v<T, playerPage>);
          return playerHTTP(*s, std::move(run.run));
        }
      },
      p);
}

void installPages(server& srv, webFront& front, std::vector<pageRoute> pages, std::optional<page> login) {
  for (pageRoute& r : pages) {
    front.routes.insert_or_assign(std::move(r.pattern), pageHTTP(srv, std::move(r.run), front.assets));
  }
  if (login) front.consoleLogin = pageHTTP(srv, std::move(*login), front.assets);
}

}  // namespace qv
