// Chat frames over a resumable browser stream, beside a bare WebSocket echo
// of the same bytes on the same layer, in one run.
//
// One process serves both on a plain HTTP port: "/echo" answers every binary
// message with the same bytes; "/stream" is the stream protocol
// (resumeBrowserStream) whose game side echoes what it reads, as a chat
// connection that repeats every frame would. The client (the tests'
// WebSocket client, one blocking socket) sends chat frames of --size bytes:
//   round trip: one frame at a time, waiting for its echo (p50, p99);
//   throughput: --window frames in flight, --frames in all (MB/s of echoed
//   payload); on the stream the client acknowledges what it has read.
//
//   bench_browser_stream [--size 200] [--frames 20000] [--window 32] [--trips 5000]
#include "browser/browser_game_conn.hpp"
#include "browser/browser_stream_session.hpp"
#include "database/database.hpp"
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "net/websocket.hpp"
#include "world/browser_streams.hpp"
#include "world/state.hpp"

#include "support/net_client.hpp"
#include "support/server_process.hpp"
#include "support/websocket_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;
using clk = std::chrono::steady_clock;
using testing::wsClient;
using testing::wsMessage;

// Echoes until a read or a write fails. Both ways out leave the loop rather than return, so the
// socket is closed and its end awaited before the handler finishes.
awaitable<void> serveBareEcho(std::shared_ptr<webSocket> ws) {
  for (;;) {
    const std::optional<std::chrono::milliseconds> none;
    auto m = co_await ws->readMessage(none);
    if (!m) break;
    if (co_await ws->writeMessage(true,
                                  std::span(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()))) {
      break;
    }
  }
  ws->closeNow();
  co_await ws->closed();
}

// The game side of the stream. It passes on whatever chunk a read yields, up to 32768 bytes,
// without looking for frame borders. Each chunk is written before the next read, so one buffer is
// enough. A failed read counts as a normal end; a failed write is returned as the error.
awaitable<error> echoGame(std::shared_ptr<netConn> conn) {
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    auto n = co_await conn->read(buf);
    if (!n) co_return error{};
    if (error err = co_await conn->write(std::span(buf.data(), *n))) co_return err;
  }
}

// Shared by the HTTP handler's calls. The server pointer is borrowed from run(), whose local must
// outlive the network threads.
struct benchGateway {
  server* srv = nullptr;
  std::shared_ptr<const browserGameServers> games;
};

awaitable<void> serveBench(std::shared_ptr<benchGateway> g, httpRequest& req, httpResponse& res) {
  if (!req.acceptWebSocket) {
    writePlainError(res, 426, "Upgrade Required");
    co_return;
  }
  // The same offer is made on both paths; the echo client asks for no subprotocol.
  webSocketOffer offer;
  offer.subprotocols = {"qv-stream-v1"};
  auto accepted = co_await req.acceptWebSocket(offer);
  if (!accepted) co_return;
  std::shared_ptr<webSocket> ws = *accepted;
  // The target must match exactly; any other path gets the bare echo.
  if (req.target == "/stream") {
    browserAdmission a;
    a.chat = true;
    a.remoteAddress = "127.0.0.1:1";
    const webSocketServe serve = resumeBrowserStream(*g->srv, g->games, a);
    co_await serve(ws);
  } else {
    co_await serveBareEcho(ws);
  }
}

struct figures {
  double mbPerSecond = 0;
  double p50 = 0;
  double p99 = 0;
};

// Takes the values by copy, so sorting leaves the caller's order alone. The rank is p times the
// count, rounded down: 5000 values at 0.5 give index 2500. The clamp keeps p = 1 inside the
// vector.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The client side of either endpoint: send one payload, take what comes back.
struct benchClient {
  wsClient c;
  bool stream = false;
  std::uint64_t sent = 0;      // stream: our data position
  std::uint64_t received = 0;  // stream: the server's output we hold
  // Payload bytes taken since the last acknowledgement.
  std::uint64_t sinceAck = 0;

  error send(const std::string& payload) {
    if (!stream) return c.sendBinary(payload);
    // The frame carries the position of its first byte, so the position advances only after
    // sending: 200-byte payloads go out at 0, 200, 400.
    error err = c.sendData(sent, payload);
    sent += payload.size();
    return err;
  }
  // Bytes of echo read (skipping acknowledgements).
  result<std::size_t> take() {
    for (;;) {
      auto m = c.read(std::chrono::seconds(30));
      if (!m) return fail(m.error());
      if (m->what == wsMessage::close) return fail(errorf("closed {} {}", m->code, m->reason));
      if (m->what != wsMessage::binary) continue;
      if (!stream) return m->data.size();
      auto f = testing::parseStreamFrame(m->data);
      if (!f) return fail(error("short frame"));
      // An absolute position, not a running sum: 200 bytes at position 1000 set it to 1200.
      received = f->position + f->payload.size();
      sinceAck += f->payload.size();
      // Acknowledging in steps of 262144 bytes keeps the extra messages rare: with 200-byte
      // payloads, one for every 1311 of them.
      if (sinceAck >= 256 * 1024) {
        if (error err = c.sendAcknowledgement(received)) return fail(err);
        sinceAck = 0;
      }
      return f->payload.size();
    }
  }
};

// Runs the round trips first, then the windowed load, on one connection, and gives up at the first
// error. The size must be at least 4, or the subtraction below wraps; run() raises it to 8 or
// more.
result<figures> measure(benchClient& b, std::size_t size, int frames, int window, int trips) {
  const std::string payload = testing::chatFrame(30, std::string(size - 4, 'm'));
  figures out;
  std::vector<double> times;
  for (int i = 0; i < trips; ++i) {
    const auto t0 = clk::now();
    if (error err = b.send(payload)) return fail(err);
    std::size_t got = 0;
    // The echo may arrive in pieces, so the trip ends by byte count, not by message count.
    while (got < payload.size()) {
      auto n = b.take();
      if (!n) return fail(n.error());
      got += *n;
    }
    times.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
  }
  out.p50 = percentile(times, 0.50);
  out.p99 = percentile(times, 0.99);
  const auto t0 = clk::now();
  std::size_t inFlight = 0;
  std::size_t echoed = 0;
  const std::size_t total = payload.size() * static_cast<std::size_t>(frames);
  int sentFrames = 0;
  while (echoed < total) {
    // Fills the window, then reads once and refills. The window is counted in bytes: 32 frames of
    // 200 bytes allow 6400 in flight, and an echo of 200 makes room for one more. Sending and
    // reading share this thread, so the limit also makes it turn to the echoes.
    while (sentFrames < frames && inFlight < payload.size() * static_cast<std::size_t>(window)) {
      if (error err = b.send(payload)) return fail(err);
      inFlight += payload.size();
      ++sentFrames;
    }
    auto n = b.take();
    if (!n) return fail(n.error());
    echoed += *n;
    // Capped so that the unsigned count cannot wrap below zero.
    inFlight -= std::min(inFlight, *n);
  }
  const double seconds = std::chrono::duration<double>(clk::now() - t0).count();
  out.mbPerSecond = static_cast<double>(total) / seconds / 1e6;
  return out;
}

int run(int argc, char** argv) {
  std::size_t size = 200;
  int frames = 20000, window = 32, trips = 5000;
  // Flags are read in pairs; an unknown flag or a last one without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--size") size = static_cast<std::size_t>(std::max(8, v));
    if (k == "--frames") frames = v;
    if (k == "--window") window = v;
    if (k == "--trips") trips = v;
  }
  // Declared before the database, so the directory is destroyed after it.
  testing::tempDir dir;
  worldDatabase w;
  openDatabaseOptions dbo;
  auto migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
  if (!migrations) {
    std::fprintf(stderr, "migrations: %s\n", migrations.error().message().c_str());
    return 1;
  }
  dbo.migrations = *migrations;
  dbo.dataDir = (dir.path() / "data").string();
  auto db = openDatabase(w, dbo);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
    return 1;
  }
  server srv;
  srv.db = *db;
  srv.tasks = newServiceTasks();
  auto g = std::make_shared<benchGateway>();
  g->srv = &srv;
  auto games = std::make_shared<browserGameServers>();
  games->chat = [](std::shared_ptr<netConn> conn) { return echoGame(std::move(conn)); };
  // Both entries lead to the same echo, so either choice of game would measure the same work.
  games->world = games->chat;
  g->games = games;

  netRuntime net(4);
  const int port = testing::freePort();
  const httpHandler h = [g](httpRequest& req, httpResponse& res) { return serveBench(g, req, res); };
  auto http = std::make_shared<httpServer>(port, h);
  const std::function<awaitable<error>()> serveIt = [http] { return http->listenAndServe(); };
  // The future lets the shutdown below wait for the accept loop to end.
  auto served = asio::co_spawn(asio::make_strand(net.context()), serveHTTP(srv.tasks, http, serveIt), asio::use_future);
  testing::waitAccepting(port);

  const auto connect = [&](bool stream) -> result<benchClient> {
    testing::wsOptions o;
    o.path = stream ? "/stream" : "/echo";
    if (stream) o.subprotocol = "qv-stream-v1";
    auto c = wsClient::connect(port, o);
    if (!c) return fail(c.error());
    benchClient b{std::move(*c), stream};
    if (stream) {
      // Both positions start at zero, matching the client's fresh counters. The server's answer is
      // read here so that it is neither timed nor taken for an echo.
      if (error err = b.c.sendHandshake("bench000-0000-4000-8000-000000000000", "0", "0")) return fail(err);
      auto ack = b.c.read();
      if (!ack) return fail(ack.error());
    }
    return b;
  };
  auto echo = connect(false);
  auto stream = connect(true);
  if (!echo || !stream) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  // Both connections are already open, but the runs follow one another, so they do not compete for
  // the server.
  auto bare = measure(*echo, size, frames, window, trips);
  auto streamed = measure(*stream, size, frames, window, trips);
  if (!bare || !streamed) {
    std::fprintf(stderr, "run failed: %s\n", (!bare ? bare.error() : streamed.error()).message().c_str());
    return 1;
  }
  std::printf("chat frames of %zu bytes, %d in flight, %d frames; %d round trips\n", size, window, frames, trips);
  std::printf("%-22s %10s %12s %12s\n", "", "MB/s", "p50 (us)", "p99 (us)");
  std::printf("%-22s %10.1f %12.1f %12.1f\n", "bare WebSocket echo", bare->mbPerSecond, bare->p50, bare->p99);
  std::printf("%-22s %10.1f %12.1f %12.1f\n", "stream (qv-stream-v1)", streamed->mbPerSecond, streamed->p50,
              streamed->p99);
  // A ratio of 0.50 would mean the stream moves half the bytes per second of the bare echo.
  std::printf("stream / echo throughput: %.2f\n", streamed->mbPerSecond / bare->mbPerSecond);
  // The closes are courtesy: the server is stopped next either way.
  (void)stream->c.sendCloseControl();
  (void)echo->c.sendClose(1000);
  // Order matters: signal the stop, let the tasks and the HTTP server finish, stop the streams,
  // and only then close the database they were given. Each of the two waits is limited to ten
  // seconds, so a stuck task cannot hold them forever.
  srv.tasks->stopping().close();
  srv.tasks->done().waitUntil(clk::now() + std::chrono::seconds(10));
  served.wait_for(std::chrono::seconds(10));
  stopBrowserStreams(srv);
  if (error err = closeDatabase(w)) {
    std::fprintf(stderr, "close: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::run(argc, argv); }
