#include "app/run_server.hpp"

#include "assets/embedded_fs.hpp"
#include "browser/browser_routes.hpp"
#include "browser/browser_socket.hpp"
#include "browser/client_digest.hpp"
#include "database/database.hpp"
#include "database/password_hasher.hpp"
#include "database/passwordless_pace.hpp"
#include "database/profile_writer.hpp"
#include "geometry/scene_geometry.hpp"
#include "app/connection_seams.hpp"
#include "task/address_budget.hpp"
#include "net/descriptor_budget.hpp"
#include "net/https.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"
#include "app/options.hpp"
#include "app/world_build.hpp"
#include "simulation/passwordless_expiry.hpp"
#include "simulation/zone_steps.hpp"
#include "app/shutdown.hpp"
#include "simulation/simulation.hpp"
#include "session/player_limit.hpp"
#include "chat/chat_port.hpp"
#include "chat/chat_runtime.hpp"
#include "task/log.hpp"
#include "teams/team_directory.hpp"
#include "task/mailbox.hpp"
#include "console/console_routes.hpp"
#include "web/admin_players.hpp"
#include "web/owner_http.hpp"
#include "web/routes.hpp"
#include "world/browser_streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr int httpsPort = 8443;
constexpr const char* certFile = "data/https/cert.pem";
constexpr const char* keyFile = "data/https/key.pem";

void writeConsole(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A fatal step: one standard log line, then the process ends at once.
[[noreturn]] void fatal(const error& err) {
  logLine(err.message());
  std::fflush(nullptr);
  std::_Exit(1);
}

// What the main task waits for: a service's end, a listener that takes
// connections, or a signal.
struct mainEvent {
  bool signalled = false;
  bool listening = false;
  error result;
};

// A stop signal taken before the signal set below exists: set by the handler
// that catchStopSignals installs, read at the start's safe points.
std::atomic<bool> stopSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void noteStopSignal(int) { stopSignalled.store(true, std::memory_order_relaxed); }

void armSignals(const std::shared_ptr<asio::signal_set>& signals, const std::shared_ptr<mailbox<mainEvent>>& events) {
  signals->async_wait([signals, events](const boost::system::error_code& ec, int) {
    if (ec) return;  // unsubscribed
    (void)events->send(mainEvent{true, false, {}});
    armSignals(signals, events);
  });
}

}  // namespace

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = noteStopSignal;
  sigemptyset(&action.sa_mask);
  // The start's reads and thread starts carry on across the signal.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void runServer(int argc, char** argv) {
  // 1. The command line.
  const std::string program = argc > 0 ? argv[0] : "vorlund-server";
  const parsedOptions parsed = parseOptions(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (parsed.exitStatus >= 0) {
    writeConsole(parsed.output + usageText(program));
    std::exit(parsed.exitStatus);
  }
  const serverOptions& opts = parsed.options;
  // 2. The values; the log file is not open yet, so these reach the console only.
  if (error err = validateOptions(opts)) fatal(err);
  // A stop asked for already: nothing has started, nothing to undo.
  if (stopSignalled.load()) return;
  // 3-4. The logs.
  if (error err = openLogFile("logs")) fatal(err);
  enableTrace(opts.trace);
  // 5. The certificate pair of the HTTPS server.
  if (error err = prepareHTTPS()) fatal(err);
  // 6. The server value: the world read from the embedded files and the
  // database. This function owns the database and its services; the server
  // value holds handles.
  worldDatabase worldDB;
  openDatabaseOptions dbOptions;
  dbOptions.migrations = embeddedFiles().sub("migrations");
  auto built = newServer(worldDB, dbOptions, embeddedFiles().sub("assets"));
  if (!built) fatal(built.error());
  const std::unique_ptr<server> serverValue = std::move(*built);
  server& srv = *serverValue;
  srv.loginPort = opts.loginPort;
  srv.worldPort = opts.worldPort;
  srv.httpPort = opts.httpPort;
  srv.baseURL = opts.baseURL;
  if (opts.maxPlayers > 0) srv.playerLimit = std::make_shared<playerLimit>(opts.maxPlayers);
  serviceStops stops;
  stops.browserStreamRegistry = [&srv] { stopBrowserStreams(srv); };
  stops.sceneGeometry = [geometry = srv.geometry] { return close(geometry); };
  // The chat task runs what it took, then its handle leaves the services.
  stops.chatRuntime = [&srv] {
    if (srv.chatService) srv.chatService->stop();
    srv.chatService.reset();
  };
  // The directory starts with the simulation; what it holds in flight is
  // stored before the database writer stops.
  stops.teamDirectory = [&srv] {
    if (srv.teamService) stopTeamDirectory(*srv.teamService);
  };
  // A stop asked for during the start-up read: the world is read and nothing
  // runs yet; the database (what the read queued committed) and the geometry
  // close as in every stop.
  if (stopSignalled.load()) {
    logLine("Server shutting down");
    if (error err = shutdown(srv, worldDB, stops)) fatal(err);
    closeLogFile();
    return;
  }
  // 7. The simulation.
  if (error err = startSimulation(srv, simulationHooks())) fatal(err);
  // The network side; declared before everything that holds its sockets.
  netRuntime net;
  if (error err = net.startError()) fatal(err);
  asio::io_context& ioc = net.context();
  // 8. The request handler and the two HTTP servers.
  webFront front{embeddedFiles().sub("assets"), liveStatus(srv), {}};
  // One budget of new characters per address (and the networks around it)
  // for the login port's default characters, the browser's visitors and its
  // creations; one ceiling for the whole server on the characters without a
  // password (default characters, visitors) and one on named characters.
  // Known sites (-site-allowance) share a raised budget of their own.
  auto sites = parseSiteAllowances(opts.siteAllowance);
  if (!sites) fatal(sites.error());
  const auto newCharacters = std::make_shared<addressBudget>(*srv.clock, defaultCharacterBurst, defaultCharacterRefill,
                                                             addressNesting::networks, std::move(*sites));
  const auto passwordless = passwordlessCharacterCeiling(*srv.clock);
  const auto browserSocketsOpen = std::make_shared<browserSocketCounts>();
  front.routes =
      browserRoutes(srv, browserGatewayFiles{front.assets, clientDigest(), worldDB.profiles, newCharacters,
                                             passwordless, namedCharacterCeiling(*srv.clock), browserSocketsOpen});
  const browserSocketRoutes browserSockets = browserSocketHandlers(srv, browserSocketsOpen);
  front.routes["GET /browser-world"] = browserSockets.world;
  front.routes["GET /browser-chat"] = browserSockets.chat;
  consolePages console = consoleRoutes(srv);
  installPages(srv, front, std::move(console.pages), std::move(console.login));
  auto routes = serverHTTPHandler(srv, std::move(front));
  if (!routes) fatal(routes.error());
  const httpHandler handler = *routes;
  auto httpSrv = std::make_shared<httpServer>(static_cast<int>(opts.httpPort), handler);
  auto httpsSrv = std::make_shared<httpServer>(httpsPort, handler);
  // One descriptor budget for the five listeners' connections, read from the
  // process's limit now that the database and the logs are open.
  constexpr std::size_t listeners = 5;
  const auto budget = std::make_shared<descriptorBudget>(
      descriptorLimitsFor(processDescriptorLimit(), processOpenDescriptors(), listeners), *srv.clock);
  httpSrv->setDescriptorBudget(budget);
  httpsSrv->setDescriptorBudget(budget);

  // One inbox (unbounded, so no service waits on reporting) for service
  // results, listeners that take connections, and signals.
  auto events = std::make_shared<mailbox<mainEvent>>();
  // 10 before 9: once the services run, a signal must start an orderly stop
  // rather than end the process.
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGINT, SIGTERM);
  armSignals(signals, events);
  // The set has the signals from here on; one taken since the read is the
  // usual stop.
  if (stopSignalled.load()) (void)events->send(mainEvent{true, false, {}});

  // 9. The services, each in a task of its own.
  const auto start = [&](std::function<awaitable<error>()> service) {
    asio::co_spawn(asio::make_strand(ioc), std::move(service), [events](std::exception_ptr ep, error err) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          err = errorf("service failed: {}", e.what());
        } catch (...) {
          err = error("service failed");
        }
      }
      (void)events->send(mainEvent{false, false, std::move(err)});
    });
  };
  const auto tasks = srv.tasks;
  const int worldPort = static_cast<int>(opts.worldPort);
  // Arguments of coroutines are passed as named values: g++ 12 destroys a
  // temporary argument of a coroutine twice.
  const int chatPort = worldPort + 1;
  const int loginPort = static_cast<int>(opts.loginPort);
  const std::function<awaitable<error>()> runHTTP = [httpSrv] { return httpSrv->listenAndServe(); };
  const std::function<awaitable<error>()> runHTTPS = [httpsSrv, cert = std::string(certFile),
                                                      key = std::string(keyFile)] {
    return httpsSrv->listenAndServeTLS(cert, key);
  };
  const connHandler worldHandler = worldConnectionHandler(srv);
  const connHandler chatPortHandler = chatHandler(srv);
  const connHandler loginPortHandler = loginConnectionHandler(srv, newCharacters, passwordless);
  // The listening line is written only once every listener takes
  // connections: a client that reads it must be able to connect.
  const auto listening = [events] { (void)events->send(mainEvent{false, true, {}}); };
  httpSrv->onListening(listening);
  httpsSrv->onListening(listening);
  start([=] { return serveHTTP(tasks, httpSrv, runHTTP); });
  start([=] { return serveHTTP(tasks, httpsSrv, runHTTPS); });
  start([=] { return serveTCP(tasks, worldPort, worldHandler, listening, budget); });
  start([=] { return serveTCP(tasks, chatPort, chatPortHandler, listening, budget); });
  start([=] { return serveTCP(tasks, loginPort, loginPortHandler, listening, budget); });

  // 11. Once all five listen; a service that ends first or a signal goes
  // straight to the stop.
  int remaining = 5;
  int notListening = 5;
  error failure;
  bool stopNow = false;
  while (notListening > 0 && !stopNow) {
    const mainEvent ev = *events->receive();
    if (ev.listening) {
      --notListening;
    } else if (ev.signalled) {
      logLine("Server shutting down");
      stopNow = true;
    } else {
      failure = ev.result;
      --remaining;
      stopNow = true;
    }
  }
  // Ids of characters nobody came back to are given back while the world
  // runs, starting now: whatever expires, the start is not held up by it.
  std::unique_ptr<passwordlessMaintenance> idsBack;
  if (!stopNow) {
    logf(
        "Listening on all interfaces: HTTPS {}, HTTP {}, login {}, world {}; administration: "
        "http://127.0.0.1:{}{}admin",
        httpsPort, opts.httpPort, opts.loginPort, opts.worldPort, opts.httpPort, opts.baseURL);
    idsBack = std::make_unique<passwordlessMaintenance>(srv);
  }

  // 12. The first service end or signal.
  while (!stopNow) {
    const mainEvent ev = *events->receive();
    if (ev.listening) continue;
    if (ev.signalled) {
      logLine("Server shutting down");
    } else {
      failure = ev.result;
      --remaining;
    }
    stopNow = true;
  }
  // 13. The stop, after the batch of ids given back that runs.
  idsBack.reset();
  failure = join({failure, shutdown(srv, worldDB, stops)});
  // 14. The other services' results; further signals are ignored.
  while (remaining > 0) {
    const mainEvent ev = *events->receive();
    if (ev.signalled || ev.listening) continue;
    failure = join({failure, ev.result});
    --remaining;
  }
  // 15.
  if (failure) fatal(failure);
  net.stop();
  signals.reset();  // unsubscribes: the signals act as usual again
  closeLogFile();
}

}  // namespace qv
