#include "chat/chat_port.hpp"

#include "chat/chat_runtime.hpp"
#include "chat/chat_state.hpp"
#include "chat/chat_wire.hpp"
#include "database/bans.hpp"
#include "login/login.hpp"
#include "net/idle_closer.hpp"
#include "task/refusal_log.hpp"
#include "task/text.hpp"
#include "net/await.hpp"
#include "net/client_writer.hpp"
#include "net/framing.hpp"
#include "task/log.hpp"
#include "world/state.hpp"

#include <boost/asio/this_coro.hpp>
#include <openssl/rand.h>

#include <array>
#include <atomic>

namespace qv {

namespace {

namespace asio = boost::asio;

// Hands a request to the chat task and waits for its error without blocking
// the connection's thread. Every request the task took is answered, also
// when it stops, so the wait always ends.
awaitable<error> chatRequest(std::shared_ptr<chatRuntime> runtime, std::shared_ptr<chatCommand> command) {
  auto answer = runtime->submit(std::move(command));
  if (!answer) co_return answer.error();
  co_return co_await asyncGet(*answer);
}

// The login seed: 32 bytes of the cryptographic source, none of them zero.
result<std::array<std::uint8_t, 32>> chatSeed() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return fail(error("chat seed: random source failed"));
  for (auto& b : seed) {
    if (b == 0) b = 1;
  }
  return seed;
}

// The connection task up to the login and after it. `loggedIn` runs once
// the chat task accepted the login.
awaitable<error> chatConversation(std::shared_ptr<chatRuntime> runtime, std::shared_ptr<chatClient> client,
                                  const std::function<void()>& loggedIn) {
  const auto seed = chatSeed();
  if (!seed) co_return seed.error();
  if (error err = send(*client, chatLoginSeedPacket(*seed))) co_return err;
  auto first = co_await readChatPacket(*client->conn);
  if (!first) co_return first.error();
  const result<std::uint32_t> claimed = parseChatLogin(first->type, first->body);
  if (!claimed) co_return claimed.error();
  // The connection task reads the id only here, before its login.
  if (client->id != 0 && client->id != *claimed) co_return invalidChatCredentials();
  // Coroutine arguments go as named values: g++ 12 destroys a temporary one twice.
  std::shared_ptr<chatCommand> join = std::make_shared<chatJoin>(client, *claimed);
  if (error err = co_await chatRequest(runtime, join)) co_return err;
  if (loggedIn) loggedIn();
  for (;;) {
    auto packet = co_await readChatPacket(*client->conn);
    if (!packet) {
      if (packet.error() == endOfStream()) co_return error{};
      co_return packet.error();
    }
    std::shared_ptr<chatCommand> input = std::make_shared<chatInput>(client, packet->type, std::move(packet->body));
    if (error err = co_await chatRequest(runtime, input)) co_return err;
  }
}

// `serveClient` of the chat runtime: the writer, the conversation, and on
// every way out the leave and the end of the writer.
awaitable<error> serveChatConnection(std::shared_ptr<chatRuntime> runtime, std::shared_ptr<chatClient> client,
                                     std::function<void()> loggedIn) {
  const auto ex = co_await asio::this_coro::executor;
  startWriter(client->output, client->conn, ex);
  error err;
  try {
    err = co_await chatConversation(runtime, client, loggedIn);
  } catch (const std::exception& e) {
    err = errorf("chat connection failed: {}", e.what());
  }
  std::shared_ptr<chatCommand> leave = std::make_shared<chatLeave>(client);
  (void)co_await chatRequest(runtime, leave);
  std::shared_ptr<clientOutput> output = client->output;
  co_await finishWriter(output);
  co_return err;
}

// The status page named in the login greeting, as the browser reaches it.
std::string chatStatusURL(const server& srv, const netConn& conn) {
  std::string base = srv.baseURL;
  if (base.ends_with('/')) base.pop_back();
  std::string url = base + "/status";
  const netAddress local = conn.localAddress();
  if (local.ip.empty()) return url;
  const bool v6 = local.ip.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}{}", v6 ? "[" : "", local.ip, v6 ? "]" : "", srv.httpPort, url);
}

// `serveChatClient` of the server.
awaitable<error> serveChatClient(server& srv, std::shared_ptr<chatClient> client, std::function<void()> loggedIn) {
  if (client->statusURL.empty()) client->statusURL = chatStatusURL(srv, *client->conn);
  // The stop closes the connection; a read it cuts short may see the end of
  // the stream first, which is no failure of the client's.
  const qv::signal stopped;
  const cancelFunc cancel = [conn = client->conn, stopped] {
    stopped.close();
    conn->close();
  };
  serviceEntry entry = co_await asyncEnter(srv.tasks, cancel);
  if (!entry.accepted) {
    client->conn->close();
    co_return closedConnection();
  }
  std::shared_ptr<chatRuntime> runtime = srv.chatService;
  error err = closedConnection();
  if (runtime) {
    err = co_await serveChatConnection(runtime, client, loggedIn);
  } else {
    client->conn->close();
  }
  entry.leave();
  if (err && stopped.closed()) co_return closedConnection();
  co_return err;
}

// The chat port's connections before their login: each must log in within
// the login port's idle limit, or it is closed.
struct chatPortLimits {
  explicit chatPortLimits(const clock& clk) : deadlines(clk, loginIdleLimit), refusals(clk, refusalLogWindow) {}
  idleCloser deadlines;
  refusalLog refusals;
};

awaitable<error> serveChatPort(server& srv, std::shared_ptr<chatPortLimits> limits, std::shared_ptr<netConn> conn) {
  const netAddress remote = conn->remoteAddress();
  auto client = std::make_shared<chatClient>();
  client->conn = conn;
  client->remoteAddress = remote.string();
  auto idled = std::make_shared<std::atomic<bool>>(false);
  // The deadline ends with the login (the watch is dropped) or the connection.
  auto deadline = std::make_shared<idleCloser::watch>(limits->deadlines.add([idled, conn] {
    idled->store(true);
    conn->close();
  }));
  bool loggedInOnce = false;
  std::function<void()> loggedIn = [deadline, conn, &loggedInOnce] {
    loggedInOnce = true;
    *deadline = idleCloser::watch();
    conn->markProven();
  };
  error err = co_await serveChatClient(srv, std::move(client), loggedIn);
  *deadline = idleCloser::watch();
  if (!loggedInOnce && idled->load()) {
    // Logged per address, a line a minute: an idle flood ends all at once.
    const std::string line = fmt::format("Connection on port {}: no chat login within {}", conn->localAddress().port,
                                         formatDuration(limits->deadlines.limit()));
    std::string ip = peerIP(remote.string());
    if (ip.empty()) ip = remote.ip;
    if (auto logged = limits->refusals.note(ip, line)) logLine(*logged);
    co_return closedConnection();
  }
  // A client that connects and goes without a login (a port probe) is no
  // failure worth a log line, as on the world port; one that goes before
  // reading the seed ends with a reset rather than an orderly end.
  if (!loggedInOnce && (err == endOfStream() || is(err, connectionReset()))) co_return error{};
  co_return err;
}

awaitable<error> serveChatPrepared(server& srv, chatClientPreparation prepare, std::shared_ptr<netConn> conn) {
  auto client = std::make_shared<chatClient>();
  client->remoteAddress = conn->remoteAddress().string();
  client->conn = std::move(conn);
  if (prepare) prepare(client);
  std::function<void()> nothing;
  co_return co_await serveChatClient(srv, std::move(client), nothing);
}

}  // namespace

error send(chatClient& client, std::span<const std::uint8_t> frames) {
  return client.output->enqueue(*client.conn, frames);
}

void disconnect(chatClient& client) { client.output->disconnect(*client.conn); }

connHandler chatClientHandler(server& srv, chatClientPreparation prepare) {
  return [&srv, prepare = std::move(prepare)](std::shared_ptr<netConn> conn) {
    return serveChatPrepared(srv, prepare, std::move(conn));
  };
}

connHandler chatHandler(server& srv) {
  auto limits = std::make_shared<chatPortLimits>(*srv.clock);
  return [&srv, limits](std::shared_ptr<netConn> conn) { return serveChatPort(srv, limits, std::move(conn)); };
}

}  // namespace qv
