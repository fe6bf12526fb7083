// The live player list under load, beside a static embedded file.
//
// The server's own route table (serverHTTPHandler over the shipped assets)
// is served on a plain HTTP port of this process, over a world runtime whose
// zones hold 1,000 players, each with a connected client, spread over the
// first 20 playfields of the shipped content. h2load (HTTP/1.1, keep-alive,
// one request in flight per client) then asks, one after the other in the
// same run, for "/status/map-players" (every zone is asked for its players on
// every request) and for "/favicon.ico" (a static file of the embedded-file
// tree; the shipped tree has no icon yet, so the route serves a 1,150-byte one
// from an in-memory tree through the same code). Reported:
// requests per second, the number of 2xx answers, the body bytes per answer
// and the 99th percentile of the request times, from h2load's per-request log.
// With --accept-encoding every request carries that Accept-Encoding field
// (a browser sends "gzip, deflate, br").
//
//   bench_http_status [--players 1000] [--clients 64] [--requests 50000] [--threads 4]
//                     [--accept-encoding "gzip, deflate, br"]
#include "gamedata/load.hpp"
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "web/admin_players.hpp"
#include "web/routes.hpp"
#include "simulation/simulation.hpp"
#include "simulation/world_directory.hpp"
#include "world/world_runtime.hpp"

#include "support/net_client.hpp"
#include "support/ready_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct measured {
  double rps = 0;
  long ok = 0;
  double p99 = 0;        // ms
  double bodyBytes = 0;  // per answer
};

measured measure(const std::string& url, int requests, int clients, int threads, const std::string& acceptEncoding,
                 const fs::path& dir) {
  const fs::path out = dir / "h2load.out", log = dir / "h2load.log";
  fs::remove(log);  // h2load appends
  const std::string header = acceptEncoding.empty() ? "" : fmt::format("-H 'Accept-Encoding: {}' ", acceptEncoding);
  const std::string cmd = fmt::format("h2load --h1 -n {} -c {} -t {} -m 1 {}--log-file={} {} > {}", requests, clients,
                                      threads, header, log.string(), url, out.string());
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "h2load failed: {}\n{}", cmd, slurp(out));
    std::exit(1);
  }
  measured m;
  std::istringstream text(slurp(out));
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("finished in ")) {
      if (const auto c = line.find(", "); c != std::string::npos) m.rps = std::atof(line.c_str() + c + 2);
    } else if (line.starts_with("status codes: ")) {
      m.ok = std::atol(line.c_str() + std::strlen("status codes: "));
    } else if (line.starts_with("traffic: ")) {
      // "traffic: ... total, ... headers (...), 9.3MB (9750000) data"
      const auto data = line.rfind(" data");
      const auto open = line.rfind('(', data);
      if (data != std::string::npos && open != std::string::npos)
        m.bodyBytes = std::atof(line.c_str() + open + 1) / static_cast<double>(requests);
    }
  }
  // The log's third column is each request's time in microseconds.
  std::vector<double> times;
  std::istringstream rows(slurp(log));
  for (std::string row; std::getline(rows, row);) {
    std::istringstream f(row);
    double start = 0, status = 0, us = 0;
    if (f >> start >> status >> us) times.push_back(us);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    const auto i = std::min(times.size() - 1, static_cast<std::size_t>(static_cast<double>(times.size()) * 0.99));
    m.p99 = times[i] / 1000;
  }
  return m;
}

int run(int argc, char** argv) {
  std::uint32_t players = 1000;
  int clients = 64, requests = 50000, threads = 4;
  std::string acceptEncoding;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--accept-encoding") acceptEncoding = argv[i + 1];
    if (a == "--players") players = static_cast<std::uint32_t>(v);
    if (a == "--clients") clients = v;
    if (a == "--requests") requests = v;
    if (a == "--threads") threads = v;
  }
  // The value goes into h2load's command line between single quotes.
  if (acceptEncoding.find_first_of("'\\") != std::string::npos) {
    fmt::print(stderr, "--accept-encoding: no quotes or backslashes\n");
    return 1;
  }
  if (std::system("command -v h2load > /dev/null") != 0) {
    fmt::print(stderr, "h2load is missing: scripts/setup installs nghttp2-client\n");
    return 1;
  }

  if (error err = loadGameData(embeddedFiles().sub("gamedata"))) {
    fmt::print(stderr, "game data: {}\n", err.message());
    return 1;
  }
  std::unique_ptr<server> srv = newServer();
  srv->clock = &systemClock();
  srv->baseURL = "/";
  srv->clockStarted = systemClock().wallNow();
  std::vector<std::uint32_t> playfields;
  for (const auto& [id, pf] : gameData().Playfields) {
    if (playfields.size() < 20) playfields.push_back(id);
  }
  std::map<std::uint32_t, std::unique_ptr<server>> parts;
  for (std::uint32_t i = 0; i < players; ++i) {
    const std::uint32_t pf = playfields[i % playfields.size()];
    auto& zone = parts[pf];
    if (!zone) zone = newZone(*srv, srv->gameSeconds, srv->clockStarted, 0, {});
    auto c = std::make_shared<character>();
    c->id = 100 + i;
    c->name = fmt::format("Player{}", i);
    c->title = "Bench & <co>";
    c->playfield = pf;
    c->position = {100.5f + static_cast<float>(i), 12.25f, 300.125f};
    c->rotation = {0, 0.7071068f, 0, 0.7071068f};
    zone->characters[c->id] = c;
    zone->clients[c->id] = readyClient(c->id, nullptr, false);
  }
  auto rt = newWorldRuntime(*srv, std::move(parts), worldHooks{});
  if (!rt) {
    fmt::print(stderr, "world runtime: {}\n", rt.error().message());
    return 1;
  }
  srv->world = *rt;

  const embeddedFS assets = embeddedFS::fromFiles({{"favicon.ico", std::string(1150, '\x01')}});
  auto routes = serverHTTPHandler(*srv, webFront{assets, liveStatus(*srv), {}});
  if (!routes) {
    fmt::print(stderr, "routes: {}\n", routes.error().message());
    return 1;
  }
  netRuntime net;
  const int port = testing::freePort();
  auto http = std::make_shared<httpServer>(port, *routes);
  boost::asio::co_spawn(
      boost::asio::make_strand(net.context()), [http] { return http->listenAndServe(); },
      [](std::exception_ptr, error err) {
        if (err && err != httpServer::closedServer()) fmt::print(stderr, "listen: {}\n", err.message());
      });
  if (!testing::waitAccepting(port)) {
    fmt::print(stderr, "the server does not accept on port {}\n", port);
    return 1;
  }

  const fs::path dir = fs::temp_directory_path() / fmt::format("qv-bench-http-{}", ::getpid());
  fs::create_directories(dir);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // Warm-up of both routes.
  (void)measure(base + "/status/map-players", 2000, clients, threads, acceptEncoding, dir);
  (void)measure(base + "/favicon.ico", 2000, clients, threads, acceptEncoding, dir);

  fmt::print(
      "h2load --h1: {} requests per route, {} keep-alive clients, 1 request in flight each; {} players "
      "online in {} zones; Accept-Encoding: {}\n",
      requests, clients, players, std::min<std::size_t>(players, playfields.size()),
      acceptEncoding.empty() ? "(none)" : acceptEncoding);
  fmt::print("{:<22} {:>12} {:>10} {:>14} {:>10}\n", "route", "req/s", "2xx", "body bytes", "p99 (ms)");
  for (const char* route : {"/status/map-players", "/favicon.ico"}) {
    const measured m = measure(base + route, requests, clients, threads, acceptEncoding, dir);
    fmt::print("{:<22} {:>12.0f} {:>10} {:>14.0f} {:>10.2f}\n", route, m.rps, m.ok, m.bodyBytes, m.p99);
  }
  fs::remove_all(dir);
  http->close();
  (*rt)->stop();
  srv->world.reset();
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::run(argc, argv); }
