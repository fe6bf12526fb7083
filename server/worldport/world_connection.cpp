#include "worldport/world_connection.hpp"
#include "protocol/message_types.hpp"

#include "dispatch/dispatch.hpp"
#include "net/await.hpp"
#include "net/client_writer.hpp"
#include "net/framing.hpp"
#include "net/idle_closer.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/inflate.hpp"
#include "protocol/later_layout.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "chat_rules/vicinity.hpp"
#include "task/log.hpp"
#include "task/text.hpp"
#include "world/output.hpp"
#include "world/owner_road.hpp"
#include "world/state.hpp"
#include "simulation/routed_session.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace qv {

namespace {

namespace asio = boost::asio;
using bytes = std::vector<std::uint8_t>;

// Packet types (the word at offset 2 of the frame).
constexpr std::uint16_t systemPacket = 1;
constexpr std::uint16_t vicinityPacket = 5;
constexpr std::uint16_t gamePacket = 10;
constexpr std::uint16_t pingPacket = 11;

constexpr std::uint32_t joinOpcode = 0x1B;
constexpr std::size_t joinLength = 24;
constexpr std::uint16_t laterLayoutMark = 0xDFDF;
constexpr std::size_t vicinityMinimum = 35;
constexpr std::size_t messageMinimum = 16;
// The later layout's message header is three bytes shorter.
constexpr std::size_t laterHeaderGap = 12;

// Character actions that start and end the logout countdown.
constexpr std::array<std::uint32_t, 3> logoutCancelActions{standAction, castAbortAction, logoutCancelAction};

// The logout step a game message is, if any: the action word of a character
// action that starts or ends the countdown, otherwise 0.
std::uint32_t logoutStepOf(std::span<const std::uint8_t> message) {
  if (message.size() < 20 || getU32(message, 0) != characterActionMessage) return 0;
  const std::uint32_t action = getU32(message, 16);
  if (action == logoutAction || std::ranges::find(logoutCancelActions, action) != logoutCancelActions.end()) {
    return action;
  }
  return 0;
}

// The word at offset 16 that each vicinity kind requires.
constexpr std::array<std::uint32_t, 4> vicinityModes{3, 2, 4, 3};

// Game messages a connection may have in its zone's queue; the next ones wait
// in the connection's own queue until one of them has run.
constexpr int postedLimit = 64;
// What a connection may hold for its zone beyond those: far more than a
// client sends while the zone is at its worst behind (a walking client sends
// five movements a second). A client past it floods and is cut off.
constexpr std::size_t heldLimit = 4096;
constexpr std::size_t heldByteLimit = 2 << 20;

// The game messages a connection has handed to its zone without waiting for
// them. A failure closes the connection (the loop's read then ends) and keeps
// the first error, and the zone runs none of the connection's later messages.
// It also wakes the connection's feeder (below) when a message has run or
// more arrived.
struct postedMessages {
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);

  error firstError() {
    std::lock_guard lock(mu);
    return first;
  }
  void fail(const error& err, netConn& conn) {
    {
      std::lock_guard lock(mu);
      if (!first) first = err;
    }
    failed->store(true);
    conn.close();
    wake();
  }
  void posted() {
    std::lock_guard lock(mu);
    ++pending;
  }
  void ran() {
    {
      std::lock_guard lock(mu);
      --pending;
    }
    wake();
  }
  // What the feeder awaits: the next wake, or (`forRoom`) room in the zone's
  // queue, answered at once when there is.
  reply<bool> sleep(bool forRoom) {
    reply<bool> r;
    std::lock_guard lock(mu);
    if (forRoom && pending < postedLimit) {
      r.set(true);
    } else {
      sleeper = r;
    }
    return r;
  }
  void wake() {
    std::optional<reply<bool>> s;
    {
      std::lock_guard lock(mu);
      s = std::exchange(sleeper, std::nullopt);
    }
    if (s) s->set(true);
  }

 private:
  std::mutex mu;
  int pending = 0;
  error first;
  std::optional<reply<bool>> sleeper;
};

// A vicinity line, checked, on its way to the zone.
struct vicinityLine {
  std::uint32_t kind;
  std::string text;
  bytes metadata;
};

// What the connection read for its zone and has not handed over yet: a game
// message (adapted) or a vicinity line.
struct heldItem {
  bytes message;
  std::optional<vicinityLine> line;
  // How many call-offs of the logout the reader had read when it read this.
  std::uint64_t cancelsRead = 0;
  // What it holds in memory: its bytes and the item itself, so that a flood
  // of small messages counts for what it costs.
  std::size_t size() const {
    return sizeof(heldItem) + (line ? line->text.size() + line->metadata.size() : message.size());
  }
};

// The connection's two tasks, on its strand: the reader (run) reads packets,
// answers pings at once and queues game messages and vicinity lines in
// `held`; the feeder (feed) hands them to the zone in order, never more than
// postedLimit at a time, and waits for the ones whose outcome decides what
// follows. So the reader never waits for the zone, however far it is behind.
struct worldLoop {
  worldLoop(server& s, std::shared_ptr<worldClient> c, std::shared_ptr<idleCloser> d, routedWorldSession* rs)
      : srv(s), client(std::move(c)), deadlines(std::move(d)), session(rs) {}

  server& srv;
  std::shared_ptr<worldClient> client;
  std::shared_ptr<idleCloser> deadlines;
  routedWorldSession* session;  // none while the world runtime does not run
  bool joined = false;
  // The countdown as the zone ran it: a 120 ran and no call-off since. Its
  // reply goes out when the call-off has run.
  bool countdown = false;
  std::shared_ptr<std::atomic<bool>> deadlinePassed = std::make_shared<std::atomic<bool>>(false);
  // The read deadline, armed by the feeder once a 120 has run and dropped by
  // the reader as soon as it reads a call-off: a call-off read in time keeps
  // the player however long the zone takes to run it.
  idleCloser::watch deadline;
  std::uint64_t cancelsRead = 0;
  std::shared_ptr<postedMessages> posted = std::make_shared<postedMessages>();
  std::deque<heldItem> held;
  std::size_t heldBytes = 0;
  bool readerDone = false;  // the reader ended: the feeder ends, the leave takes what is held
  bool flooded = false;     // the reader cut the client off: what is held is dropped
  bool closedHere = false;  // the server closed the connection: what is held is dropped

  awaitable<error> run() {
    for (;;) {
      auto packet = co_await readPacket(*client->conn);
      if (!packet) {
        // The logout's deadline ends the connection as the client's own
        // close would: what it sent before the deadline still runs.
        const bool loggedOut = deadlinePassed->load();
        // A stop, the write deadline, a cut of the output or a refused
        // message closed it here, not the client.
        closedHere = is(packet.error(), closedConnection()) && !loggedOut;
        // A message the zone refused closed the connection.
        if (posted->failed->load()) co_return posted->firstError();
        if (packet.error() == endOfStream()) co_return error{};
        // The deadline closed the connection: the logout is complete.
        if (loggedOut) co_return error{};
        co_return packet.error();
      }
      if (traceEnabled()) tracef("World C2S: {}", hexBytes(*packet));
      error err;
      switch (getU16(*packet, 2)) {
        case systemPacket:
          if (getU32(*packet, 16) == joinOpcode) err = co_await join(*packet);
          break;
        case vicinityPacket:
          err = vicinity(*packet);
          break;
        case gamePacket:
          err = gameMessage(*packet);
          break;
        case pingPacket:
          putU32(*packet, 16, 2);
          err = sendPacket(std::move(*packet));
          break;
        default:
          break;
      }
      if (err) co_return err;
    }
  }

  awaitable<error> join(const bytes& packet) {
    if (joined) co_return error("world character already initialized");
    if (packet.size() < joinLength) co_return errorf("short world join message of {} bytes", packet.size());
    const std::uint32_t player = getU32(packet, 20);
    if (client->id != 0 && client->id != player) co_return error("world character does not match session");
    client->target = getU16(packet, 0) == laterLayoutMark;
    // A browser's character (stream or tunnel) was proven by the gateway
    // from its credential; a world-port connection needs the admission of a
    // selection (or of a zone change's redirect) from its own address, and
    // uses it up.
    if (!client->stream && client->browserTokenHash.empty()) {
      const std::string ip = client->conn->remoteAddress().ip;
      if (!srv.loginAdmissions || !srv.loginAdmissions->take(player, ip)) {
        co_return errorf("world character {} was not admitted from {}", player, ip);
      }
      // Admitted: the connection keeps its place like any player's.
      client->conn->markProven();
    }
    if (!session) co_return closedConnection();
    // A pending browser character is made first, in a world operation that blocks.
    if (session->joinNeedsPreparation(*client)) {
      const auto prepare = [s = session, c = client, player] { return s->prepareJoin(c, player); };
      if (error err = co_await offload(prepare)) co_return err;
    }
    // The loop reads nothing until the join is answered: the zone asks the
    // socket whether the peer gave up meanwhile.
    if (!client->peerGone) client->peerGone = [conn = client->conn] { return conn->peerClosed(); };
    // The join waits for its zone without holding a thread, so that joins in
    // flight are not capped by the blocking pool; only the hand-overs to the
    // directory (which may block briefly) run there.
    const std::unique_ptr<ownerRoad> road = session->joinRoad(client, player);
    co_await travel(*road);
    if (error err = session->joined(road->answer(), player)) co_return err;
    joined = true;
    co_return error{};
  }

  error vicinity(const bytes& packet) {
    const std::size_t n = packet.size();
    if (!joined || n < vicinityMinimum) return error("short or unauthenticated vicinity message");
    const std::size_t textLength = getU16(packet, 32);
    if (getU32(packet, 28) != n - 32 || textLength > vicinityTextLimit || textLength > n - vicinityMinimum) {
      return error("invalid vicinity message");
    }
    const std::uint32_t kind = packet[34 + textLength];
    if (kind >= vicinityModes.size() || getU32(packet, 16) != vicinityModes[kind]) {
      return error("invalid vicinity mode");
    }
    const auto text = std::span(packet).subspan(34, textLength);
    if (std::ranges::find(text, std::uint8_t{0}) != text.end()) return error("invalid vicinity text");
    const auto metadata = std::span(packet).subspan(35 + textLength);
    if (!validChatMetadata(metadata)) return error("invalid vicinity metadata");
    // Behind the game messages read before it, as the client sent them.
    return hold(
        {{}, vicinityLine{kind, std::string(text.begin(), text.end()), bytes(metadata.begin(), metadata.end())}});
  }

  error gameMessage(const bytes& packet) {
    const bool later = client->target;
    bytes message;
    if (later) {
      message.assign(packet.begin() + 16, packet.end());
      if (message.size() > laterHeaderGap) message.insert(message.begin() + laterHeaderGap, 3, 0);
    } else if (getU32(packet, 16) != 0) {
      auto inflated = inflateMessage(std::span(packet).subspan(20));
      if (!inflated) return inflated.error();
      message = std::move(*inflated);
    } else {
      message.assign(packet.begin() + 20, packet.end());
    }
    if (message.size() < messageMinimum || !joined) return error("Game message before character initialization");
    if (later) decodeInventory1491(message);
    if (const std::uint32_t step = logoutStepOf(message); step != 0 && step != logoutAction) {
      // Read before the deadline: it no longer ends the connection, however
      // long the zone takes to run the call-off.
      ++cancelsRead;
      deadline = {};
    }
    return hold({std::move(message), std::nullopt, cancelsRead});
  }

  // Queues an item for the feeder. A client whose held items pass the
  // bounds sends far more than its zone takes: it is cut off.
  error hold(heldItem item) {
    if (held.size() >= heldLimit) {
      flooded = true;
      return errorf("more than {} messages wait for the zone", heldLimit);
    }
    if (heldBytes + item.size() > heldByteLimit) {
      flooded = true;
      return errorf("messages waiting for the zone exceed {} bytes", heldByteLimit);
    }
    heldBytes += item.size();
    held.push_back(std::move(item));
    posted->wake();
    return error{};
  }

  // The reader has ended: the feeder ends, and what is held goes with the
  // leave, unless the client flooded or the server closed the connection
  // (then it is dropped: a connection cut off is not served further).
  void endReading() {
    readerDone = true;
    if (flooded || closedHere) {
      held.clear();
      heldBytes = 0;
    }
    posted->wake();
  }

  // What is held, as the zone runs it before the leave.
  std::vector<std::shared_ptr<zoneCommand>> takeHeld() {
    std::vector<std::shared_ptr<zoneCommand>> out;
    for (heldItem& item : held) {
      if (item.line) {
        out.push_back(std::make_shared<zoneVicinity>(client, item.line->kind, std::move(item.line->text),
                                                     std::move(item.line->metadata)));
      } else {
        auto packet = std::make_shared<zonePacket>(client, std::move(item.message));
        packet->failed = posted->failed;
        out.push_back(std::move(packet));
      }
    }
    held.clear();
    heldBytes = 0;
    return out;
  }

  // The feeder. An error ends the connection through `posted`, as a posted
  // message's failure does. Once the reader has ended it hands over nothing
  // more: the leave takes the rest.
  awaitable<void> feed() {
    for (;;) {
      if (posted->failed->load() || flooded || readerDone) co_return;
      if (held.empty()) {
        (void)co_await asyncGet(posted->sleep(false));
        continue;
      }
      // Room in the zone's queue first, so that what waits stays in `held`.
      if (reply<bool> room = posted->sleep(true); !room.ready()) {
        (void)co_await asyncGet(room);
        continue;
      }
      heldItem item = std::move(held.front());
      held.pop_front();
      heldBytes -= item.size();
      error err;
      if (item.line) {
        co_await relay(std::move(*item.line));
      } else {
        err = co_await toZone(std::move(item.message), item.cancelsRead);
      }
      if (err) {
        posted->fail(err, *client->conn);
        co_return;
      }
    }
  }

  // `cancelsBefore`: the call-offs the reader had read when it read the message.
  awaitable<error> toZone(bytes message, std::uint64_t cancelsBefore) {
    const std::uint32_t step = logoutStepOf(message);
    // The logout countdown's steps and the messages the world directory runs
    // are waited for: what follows them depends on their outcome.
    const bool wait = step != 0 || runsOnDirectory(message);
    if (error err = co_await post(std::move(message), wait)) co_return err;
    if (step == 0 || readerDone) co_return error{};
    if (step == logoutAction) {
      countdown = true;
      // A call-off read after this 120 already settled its deadline.
      if (cancelsBefore == cancelsRead) startDeadline();
    } else if (countdown) {
      countdown = false;
      co_return sendPacket(logoutReply());
    }
    co_return error{};
  }

  // Hands the message to the zone that accepted the join (the feeder made
  // sure of room for it). The zone's queue keeps one connection's messages in
  // order; the feeder waits for the message to run when asked to.
  awaitable<error> post(bytes message, bool wait) {
    if (!session || !session->zone) co_return closedConnection();
    auto packet = std::make_shared<zonePacket>(client, std::move(message));
    packet->failed = posted->failed;
    zoneRequest request{false, std::move(packet), reply<error>()};
    const reply<error> answer = request.done;
    if (wait) {
      if (session->zone->postMessage(*client, std::move(request))) co_return closedConnection();
      co_return co_await asyncGet(answer);
    }
    posted->posted();
    if (session->zone->postMessage(*client, std::move(request))) {
      posted->ran();
      co_return closedConnection();
    }
    // Registered once queued, so a refused request leaves no callback behind.
    answer.onReady([p = posted, answer, conn = client->conn] {
      if (auto err = answer.tryGet(); err && *err) p->fail(*err, *conn);
      p->ran();
    });
    co_return error{};
  }

  // A vicinity line, in its place among the game messages: the zone prepares
  // it (awaited without holding a thread, however far the zone is behind),
  // then the line goes to the chat task. A failure is logged, not fatal.
  awaitable<void> relay(vicinityLine line) {
    if (!session || !session->zone) co_return;
    auto command = std::make_shared<zoneVicinity>(client, line.kind, std::move(line.text), std::move(line.metadata));
    zoneRequest request{false, command, reply<error>()};
    const reply<error> answer = request.done;
    error err;
    if (session->zone->postMessage(*client, std::move(request))) {
      err = closedConnection();
    } else {
      err = co_await asyncGet(answer);
    }
    if (!err) err = co_await deliver(command);
    if (err) logf("Vicinity chat: {}", err);
  }

  // The prepared line to the chat task, which may block briefly.
  static awaitable<error> deliver(std::shared_ptr<zoneVicinity> command) {
    if (!command->delivery) co_return error{};
    auto delivery = [command] { return command->delivery(); };
    co_return co_await offload(std::move(delivery));
  }

  // The read deadline is a fixed point: each 120 that runs starts it anew
  // (replacing one still armed), other packets never move it.
  void startDeadline() {
    deadline = deadlines->add([passed = deadlinePassed, conn = client->conn] {
      passed->store(true);
      conn->close();
    });
  }

  bytes logoutReply() const {
    packetWriter body(20);
    body.u32(logoutReplyAction);
    body.zeros(16);
    return messagePacket(characterActionMessage, characterIdentity, client->id, body.written());
  }

  error sendPacket(bytes packet) {
    packet.resize(paddedLength(packet.size()), 0);
    putU32(packet, 8, 2);
    putU32(packet, 12, 1);
    return sendFromConnection(*client, packet, srv.clock->wallNow());
  }
};

awaitable<error> serveWorldClient(server& srv, std::shared_ptr<idleCloser> deadlines,
                                  std::shared_ptr<worldClient> client) {
  serviceEntry entry = co_await enterConnection(srv.tasks, client->conn);
  if (!entry.accepted) co_return closedConnection();
  std::shared_ptr<routedWorldSession> session;
  if (srv.world) session = std::make_shared<routedWorldSession>(srv.world);
  const auto ex = co_await asio::this_coro::executor;
  startWriter(client->output, client->conn, ex);
  worldLoop loop(srv, client, std::move(deadlines), session.get());
  reply<bool> fed;
  asio::co_spawn(ex, loop.feed(), [fed, posted = loop.posted, conn = client->conn](std::exception_ptr e) {
    if (e) posted->fail(error("world connection failed: feeder"), *conn);
    fed.set(true);
  });
  error err;
  try {
    err = co_await loop.run();
  } catch (const std::exception& e) {
    err = errorf("world connection failed: {}", e.what());
    loop.closedHere = true;
  }
  // A flood is cut off at once, not after the zone has taken the leave.
  if (loop.flooded) client->conn->close();
  loop.endReading();
  std::vector<std::shared_ptr<zoneCommand>> first;
  if (session && session->zone) {
    // The leave goes ahead of the zone's game messages, and the zone runs
    // what the connection sent before it first: the player is gone within
    // a pass of the zone however far it is behind, and nothing it sent is
    // lost or reordered. Awaited without holding a thread.
    first = loop.takeHeld();
    auto leave = std::make_shared<zoneLeave>(client);
    leave->first = first;
    zoneRequest request{false, std::move(leave), reply<error>()};
    const reply<error> answer = request.done;
    if (!session->zone->commands.send(std::move(request))) (void)co_await asyncGet(answer);
  }
  (void)co_await asyncGet(fed);
  // The held lines go to the chat task after the one the feeder may have
  // been delivering, in the order read.
  for (const auto& command : first) {
    if (auto line = std::dynamic_pointer_cast<zoneVicinity>(command)) {
      if (error e = co_await worldLoop::deliver(line)) logf("Vicinity chat: {}", e);
    }
  }
  loop.deadline = {};
  if (!err) err = loop.posted->firstError();
  std::shared_ptr<clientOutput> output = client->output;
  co_await finishWriter(output);
  entry.leave();
  co_return err;
}

using clientPreparation = std::function<void(const std::shared_ptr<worldClient>&)>;

awaitable<error> serveWorldConnection(server& srv, std::shared_ptr<idleCloser> deadlines, clientPreparation prepare,
                                      std::shared_ptr<netConn> conn) {
  auto client = std::make_shared<worldClient>();
  client->conn = std::move(conn);
  client->remoteAddress = client->conn->remoteAddress().string();
  if (const netAddress local = client->conn->localAddress(); !local.ip.empty()) client->localAddress = local.string();
  client->loading = true;
  if (prepare) prepare(client);
  co_return co_await serveWorldClient(srv, std::move(deadlines), std::move(client));
}

}  // namespace

connHandler worldClientHandler(server& srv, clientPreparation prepare) {
  auto deadlines = std::make_shared<idleCloser>(*srv.clock, logoutDelay);
  return [&srv, deadlines, prepare](std::shared_ptr<netConn> conn) {
    return serveWorldConnection(srv, deadlines, prepare, std::move(conn));
  };
}

connHandler worldPortHandler(server& srv) { return worldClientHandler(srv, {}); }

}  // namespace qv
