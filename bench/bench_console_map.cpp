// The console's player pages under load, beside the published live player
// list, in the same run.
//
// A world runtime whose zones hold 5,000 players (each with a ready client,
// spread over the first 20 playfields of the shipped content) and a world
// database with the first 1,000 of them stored. The handlers are served on a
// plain HTTP port of this process without the administrator gate (its one
// session query per request is not what is measured). h2load (HTTP/1.1,
// keep-alive, one request in flight per client) asks, one after the other:
// "/admin/players" (1,000 table rows; every zone asked for its players),
// "/admin/map-players" (5,000 records; every zone asked) and
// "/status/map-players" (the list the zones publish, the bare baseline).
// Reported per route: requests per second, 2xx answers, body bytes per
// answer and the 99th percentile of the request times.
//
//   bench_console_map [--players 5000] [--stored 1000] [--clients 16] [--requests 2000] [--threads 4]
#include "console/pages.hpp"
#include "database/database.hpp"
#include "gamedata/load.hpp"
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "simulation/simulation.hpp"
#include "simulation/world_directory.hpp"
#include "web/admin_players.hpp"
#include "web/owner_http.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"
#include "world/world_runtime.hpp"

#include "support/net_client.hpp"
#include "support/ready_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which the parsers below read as no lines.
std::string consoleBenchSlurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A figure stays 0 when its line is not found in the h2load output.
struct consoleBenchFigures {
  double rps = 0;
  long ok = 0;
  double p99 = 0;        // ms
  double bodyBytes = 0;  // per answer
};

// Runs h2load once and reads two results: the summary on standard output gives the rate, the 2xx
// count and the bytes, while the log with one row per request gives the times for the percentile.
consoleBenchFigures measureRoute(const std::string& url, int requests, int clients, int threads, const fs::path& dir) {
  const fs::path out = dir / "h2load.out", log = dir / "h2load.log";
  // Otherwise the percentile would mix in rows of the warm-up and of the routes measured before.
  // The summary file needs no such step, as the shell's > truncates it.
  fs::remove(log);  // h2load appends
  // The quotes around the URL matter: the map route has an & in its query, which the shell would
  // otherwise take as the end of the command.
  const std::string cmd = fmt::format("h2load --h1 -n {} -c {} -t {} -m 1 --log-file={} '{}' > {}", requests, clients,
                                      threads, log.string(), url, out.string());
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "h2load failed: {}\n{}", cmd, consoleBenchSlurp(out));
    std::exit(1);
  }
  consoleBenchFigures m;
  std::istringstream text(consoleBenchSlurp(out));
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("finished in ")) {
      // The rate follows the first comma: "finished in 1.25s, 1600.00 req/s, ..." gives 1600, as
      // atof stops at the space.
      if (const auto c = line.find(", "); c != std::string::npos) m.rps = std::atof(line.c_str() + c + 2);
    } else if (line.starts_with("status codes: ")) {
      m.ok = std::atol(line.c_str() + std::strlen("status codes: "));
    } else if (line.starts_with("traffic: ")) {
      // The exact byte count stands in brackets before the word data, so the search runs backwards
      // from there and skips the totals for headers. "1.10MB (1153434) data" over 2000 requests
      // gives about 577 bytes per answer.
      const auto data = line.rfind(" data");
      const auto open = line.rfind('(', data);
      if (data != std::string::npos && open != std::string::npos)
        m.bodyBytes = std::atof(line.c_str() + open + 1) / static_cast<double>(requests);
    }
  }
  std::vector<double> times;
  std::istringstream rows(consoleBenchSlurp(log));
  for (std::string row; std::getline(rows, row);) {
    std::istringstream f(row);
    double start = 0, status = 0, us = 0;
    // The columns are start time, status and duration in microseconds. A row that does not parse
    // is left out; the status is not looked at, so failed answers count in the times too.
    if (f >> start >> status >> us) times.push_back(us);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    // 2000 rows give index 1980, which leaves 19 slower requests above it. Dividing by 1000 then
    // turns microseconds into milliseconds.
    const auto i = std::min(times.size() - 1, static_cast<std::size_t>(static_cast<double>(times.size()) * 0.99));
    m.p99 = times[i] / 1000;
  }
  return m;
}

// Builds the stored and the online players, starts the runtime and the HTTP server over them, then
// measures the routes one after another against that same world. A setup step that fails returns
// 1.
int runConsoleBench(int argc, char** argv) {
  std::uint32_t players = 5000, stored = 1000;
  int clients = 16, requests = 2000, threads = 4;
  // Flags are read in pairs: a last flag without a value and unknown names are ignored, and a
  // value that is no number becomes 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--players") players = static_cast<std::uint32_t>(v);
    if (a == "--stored") stored = static_cast<std::uint32_t>(v);
    if (a == "--clients") clients = v;
    if (a == "--requests") requests = v;
    if (a == "--threads") threads = v;
  }
  // Checked first, before the costly loading of game data and filling of the database.
  if (std::system("command -v h2load > /dev/null") != 0) {
    fmt::print(stderr, "h2load is missing: scripts/setup installs nghttp2-client\n");
    return 1;
  }
  // The playfields used further down come from this data, so it must be loaded before they are
  // listed.
  if (error err = loadGameData(embeddedFiles().sub("gamedata"))) {
    fmt::print(stderr, "game data: {}\n", err.message());
    return 1;
  }
  // The process id in the name keeps runs at the same time out of each other's database and logs.
  const fs::path dir = fs::temp_directory_path() / fmt::format("qv-bench-console-{}", ::getpid());
  fs::create_directories(dir);

  worldDatabase w;
  openDatabaseOptions o;
  o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
  o.dataDir = (dir / "data").string();
  auto db = openDatabase(w, o);
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().message());
    return 1;
  }
  {
    // One transaction holds all the rows, so there is one commit and not one per player. exec and
    // commit answer an error that tests true on failure, so the second insert runs only if the
    // first succeeded.
    auto tx = (*db)->begin();
    if (!tx) return 1;
    // Ids and names match those of the online characters made below, so the stored players are the
    // first of those online.
    for (std::uint32_t i = 0; i < std::min(stored, players); ++i) {
      if (tx->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, 705)", 100 + i,
                   fmt::format("Player{}", i)) ||
          tx->exec("INSERT INTO players (id, last_ip, connected_seconds) VALUES (?, '10.0.0.1', ?)", 100 + i, i * 37))
        return 1;
    }
    if (tx->commit()) return 1;
  }

  std::unique_ptr<server> srv = newServer();
  srv->clock = &systemClock();
  srv->baseURL = "/";
  srv->db = *db;
  srv->clockStarted = systemClock().wallNow();
  std::vector<std::uint32_t> playfields;
  for (const auto& [id, pf] : gameData().Playfields) {
    // Takes the first 20 playfields in iteration order, or fewer if the content has fewer. At
    // least one is needed, as the players are spread by a remainder of this count.
    if (playfields.size() < 20) playfields.push_back(id);
  }
  std::map<std::uint32_t, std::unique_ptr<server>> parts;
  for (std::uint32_t i = 0; i < players; ++i) {
    // With 20 playfields, players 0, 20 and 40 share a zone, and 5000 players make 250 per zone. A
    // zone is created when its first player arrives.
    const std::uint32_t pf = playfields[i % playfields.size()];
    auto& zone = parts[pf];
    if (!zone) zone = newZone(*srv, srv->gameSeconds, srv->clockStarted, 0, {});
    auto c = std::make_shared<character>();
    c->id = 100 + i;
    c->name = fmt::format("Player{}", i);
    // The & and < are characters that HTML has to escape, so the rows are not plain text alone.
    c->title = "Bench & <co>";
    c->playfield = pf;
    c->position = {100.5f + static_cast<float>(i % 1000), 12.25f, 300.125f};
    c->rotation = {0, 0.7071068f, 0, 0.7071068f};
    zone->characters[c->id] = c;
    // These clients have no connection behind them; the load comes from the HTTP requests.
    zone->clients[c->id] = readyClient(c->id, nullptr, false);
  }
  // The zones move into the runtime here and parts must not be used afterwards, so the heading
  // works out the zone count from the players and playfields.
  auto rt = newWorldRuntime(*srv, std::move(parts), worldHooks{});
  if (!rt) {
    fmt::print(stderr, "world runtime: {}\n", rt.error().message());
    return 1;
  }
  // Set before the handlers are built on *srv and before the first request can arrive.
  srv->world = *rt;

  auto routes = serverHTTPHandler(*srv, webFront{embeddedFS::fromFiles({}), liveStatus(*srv), {}});
  if (!routes) {
    fmt::print(stderr, "routes: {}\n", routes.error().message());
    return 1;
  }
  const httpHandler playersPage = pageHTTP(*srv, usersPage()), mapFeed = pageHTTP(*srv, mapPlayersFeed()),
                    front = *routes;
  // The two console pages are matched first and bypass the router. The match is on the path alone,
  // as the map route is requested with a query.
  const httpHandler handler = [playersPage, mapFeed, front](httpRequest& req, httpResponse& res) {
    const std::string path = requestPath(req);
    if (path == "/admin/players") return playersPage(req, res);
    if (path == "/admin/map-players") return mapFeed(req, res);
    return front(req, res);
  };
  netRuntime net;
  const int port = testing::freePort();
  auto http = std::make_shared<httpServer>(port, handler);
  boost::asio::co_spawn(
      boost::asio::make_strand(net.context()), [http] { return http->listenAndServe(); },
      [](std::exception_ptr, error err) {
        // closedServer is the normal end after close() and is not reported.
        if (err && err != httpServer::closedServer()) fmt::print(stderr, "listen: {}\n", err.message());
      });
  // Listening starts on another thread, so without this wait the first h2load connections could be
  // refused.
  if (!testing::waitAccepting(port)) {
    fmt::print(stderr, "the server does not accept on port {}\n", port);
    return 1;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::vector<std::string> benchRoutes = {"/admin/players", "/admin/map-players?offline=0&character=0",
                                                "/status/map-players"};
  // All routes are warmed before the first is measured, so the first one does not bear the cold
  // start for the others.
  for (const auto& route : benchRoutes) (void)measureRoute(base + route, 200, clients, threads, dir);  // warm-up

  fmt::print(
      "h2load --h1: {} requests per route, {} keep-alive clients, 1 request in flight each; {} players online in {} "
      "zones, {} stored\n",
      requests, clients, players, std::min<std::size_t>(players, playfields.size()), std::min(stored, players));
  fmt::print("{:<42} {:>10} {:>8} {:>12} {:>10}\n", "route", "req/s", "2xx", "body bytes", "p99 (ms)");
  for (const auto& route : benchRoutes) {
    const consoleBenchFigures m = measureRoute(base + route, requests, clients, threads, dir);
    fmt::print("{:<42} {:>10.0f} {:>8} {:>12.0f} {:>10.2f}\n", route, m.rps, m.ok, m.bodyBytes, m.p99);
  }
  // Teardown goes from the outside in: the HTTP server closes before the zones stop, srv lets go
  // of world and database before the database closes, and the directory with its files goes last.
  http->close();
  (*rt)->stop();
  srv->world.reset();
  srv->db.reset();
  (void)closeDatabase(w);
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::runConsoleBench(argc, argv); }
