#include "browser/browser_launch.hpp"

#include "browser/browser_socket.hpp"
#include "database/bans.hpp"
#include "database/player_ids.hpp"
#include "database/users.hpp"
#include "task/address_budget.hpp"
#include "net/await.hpp"
#include "task/log.hpp"
#include "web/browser_identity.hpp"
#include "web/guards.hpp"
#include "web/router.hpp"
#include "world/browser_visitors.hpp"
#include "world/world_runtime.hpp"

#include <fmt/core.h>

namespace qv {

namespace {

const error& browserLaunchSessionChanged() {
  static const error e("Your browser session changed. Reconnect to continue.");
  return e;
}

// Whether the query's first "create" value is exactly "1".
bool browserLaunchCreates(const httpRequest& req) {
  std::string_view query = rawQueryOf(req.target);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != "create") continue;
    return eq != std::string_view::npos && unescapePath(pair.substr(eq + 1)) == "1";
  }
  return false;
}

}  // namespace

const error& browserLaunchBusy() {
  static const error e("Server busy. Please try again later.");
  return e;
}

const error& browserLaunchNewCharactersSpent() {
  static const error e("Too many new characters from this address; try again later.");
  return e;
}

const error& browserLaunchSocketsFull() {
  static const error e("Too many connections from this address.");
  return e;
}

error runBrowserLaunch(worldCoordinator& coordinator, const browserLaunchPlan& plan, addressBudget* budget,
                       rateCeiling* passwordless, browserLaunchOutcome& out, browserSocketCounts* sockets) {
  auto session = browserPlayerID(coordinator, plan.credential);
  if (!session) return session.error();
  const bool pendingVisitor = *session == 0 && !plan.credential.empty() && coordinator.browserVisitors &&
                              (*session = coordinator.browserVisitors->lookup(plan.credential)) != 0;
  if (!coordinator.db) return databaseClosed();
  if (error err = checkGameBan(*coordinator.db, *session, plan.address)) return err;
  if (plan.create) {
    if (*session == 0 || pendingVisitor) return browserLaunchSessionChanged();
    coordinator.browserCreations[plan.credential] = box<browserCredentials>::of(newBrowserCreation());
  } else if (*session != 0) {
    coordinator.browserCreations.erase(plan.credential);
    // Its join is on the way: the expiry of characters without a password
    // must not take it meanwhile.
    if (!pendingVisitor && coordinator.browserLaunches) coordinator.browserLaunches->record(*session, plan.address);
  }
  out.session = *session;
  if (*session != 0) return {};
  // A new visitor: each costs a player id for good, so anonymous browsers
  // get only so many, and the list of those waiting stays bounded.
  if (!coordinator.browserVisitors) return error("no visitor list");
  if (coordinator.browserVisitors->size() >= pendingVisitorCap) return browserLaunchBusy();
  // A visitor whose sockets the address has no room for is not made: its
  // unit would be spent for nothing.
  if (sockets && !sockets->room(browserSocketPlace(plan.address), browserSocketsPerPlayer)) {
    return browserLaunchSocketsFull();
  }
  // Each costs a passwordless id too, so the server's ceiling is spent; a
  // launch that ends without a visitor gives both back.
  budgetCharge charge(budget, passwordless, peerIP(plan.address));
  budgetRefusal why;
  if (!charge.take(&why)) return wrapf(browserLaunchNewCharactersSpent(), "{}", newCharacterRefusalText(why));
  // The ids of visitors that never joined come back first, so that this
  // launch may take one of them.
  if (auto expired = coordinator.browserVisitors->takeExpired(); !expired.empty()) {
    playerIDReturn back(std::move(expired));
    // Still recorded as reserved when this fails: they come back at the next start.
    if (error err = commitWrite(coordinator, back)) logf("Browser launch, ids of visitors that never joined: {}", err);
  }
  auto token = newBrowserToken();
  if (!token) return token.error();
  playerIDReservation reservation;
  if (error err = commitWrite(coordinator, reservation)) {
    // The ids left are kept for named characters: no more visitors now.
    if (is(err, playerIdentitiesReserved()) || is(err, playerIdentitiesExhausted())) {
      logf("Browser launch: {}", err);
      return browserLaunchBusy();
    }
    return err;
  }
  coordinator.browserVisitors->add(browserTokenCredential(*token), reservation.id);
  charge.keep();
  out.session = reservation.id;
  out.token = std::move(*token);
  return {};
}

namespace {

awaitable<void> serveBrowserLaunch(server* srv, std::shared_ptr<addressBudget> budget,
                                   std::shared_ptr<rateCeiling> passwordless,
                                   std::shared_ptr<browserSocketCounts> sockets, httpRequest& req, httpResponse& res) {
  browserLaunchPlan plan{browserCredential(req), browserRemoteAddress(req), browserLaunchCreates(req)};
  const auto launch = [srv, budget, passwordless, sockets, plan]() -> std::pair<error, browserLaunchOutcome> {
    browserLaunchOutcome out;
    error err = accountOperation(*srv, [&](worldCoordinator& coordinator) {
      return runBrowserLaunch(coordinator, plan, budget.get(), passwordless.get(), out, sockets.get());
    });
    return {std::move(err), std::move(out)};
  };
  const auto [err, outcome] = co_await offload(launch);
  if (err) {
    if (is(err, browserLaunchBusy()) || is(err, browserLaunchNewCharactersSpent()) ||
        is(err, browserLaunchSocketsFull())) {
      res.setHeader("Cache-Control", "no-store");
      writePlainError(res, 503, err.message());
    } else {
      const int status = is(err, browserLaunchSessionChanged()) ? 401 : is(err, gameAccessBanned()) ? 403 : 500;
      writePlainError(res, status, err.message());
    }
    co_return;
  }
  if (!outcome.token.empty()) setBrowserCookie(res, req, srv->baseURL, outcome.token);
  res.status = 200;
  res.setHeader("Content-Type", "text/plain");
  res.setHeader("Cache-Control", "no-store");
  if (plan.create) {
    res.setHeader("X-QV-World-Port", fmt::format("{}", srv->worldPort));
    res.body = fmt::format("Gamebin.exe vazazoviz vazazoviz 0 2130706433 {} 0 0", srv->loginPort);
  } else {
    res.body = fmt::format("Gamebin.exe vazazoviz vazazoviz {} 2130706433 {} 0 0", outcome.session, srv->worldPort);
  }
}

}  // namespace

httpHandler browserLaunch(server& srv, std::shared_ptr<addressBudget> budget, std::shared_ptr<rateCeiling> passwordless,
                          std::shared_ptr<browserSocketCounts> sockets) {
  server* s = &srv;
  return [s, budget = std::move(budget), passwordless = std::move(passwordless), sockets = std::move(sockets)](
             httpRequest& req, httpResponse& res) {
    return serveBrowserLaunch(s, budget, passwordless, sockets, req, res);
  };
}

}  // namespace qv
