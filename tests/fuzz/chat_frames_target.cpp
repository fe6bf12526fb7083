// Chat frames, the login and every later packet through a chat state with
// two persons: one desktop player logging in from its world address, one
// browser player. The input is a stream as for frames (first byte: the piece
// size); its high bit makes the connection a browser one for the second
// person. Every state change runs as it would on the chat task.
#include "fuzz_targets.hpp"
#include "stream_input.hpp"

#include "chat/chat_state.hpp"
#include "database/database_writer.hpp"
#include "chat/chat_wire.hpp"
#include "database/database.hpp"
#include "net/framing.hpp"
#include "net/io_runtime.hpp"
#include "support/scripted_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

namespace qv {

namespace {

struct chatFuzzWorld {
  worldDatabase world;
  chatState state;
  netRuntime net{1};

  chatFuzzWorld() {
    char dirTemplate[] = "/tmp/qv-fuzz-chat-XXXXXX";
    if (!::mkdtemp(dirTemplate)) std::abort();
    auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    if (!tree) std::abort();
    openDatabaseOptions o;
    o.migrations = *tree;
    o.dataDir = std::string(dirTemplate) + "/data";
    auto db = openDatabase(world, o);
    if (!db) std::abort();
    if ((*db)->exec("INSERT INTO characters (id, name) VALUES (101, 'Local Explorer'), (102, 'Browser Visitor')") ||
        (*db)->exec("INSERT INTO players (id, last_ip) VALUES (101, '10.1.2.3'), (102, '')")) {
      std::abort();
    }
    state.db = *db;
    // Tells, channel lines and buddy changes reach the table through it.
    state.writer = databaseWriter::start(*db, 1);
  }

  void reset() {
    // Each input starts from the same tables.
    if (state.db->exec("DELETE FROM chat_history") || state.db->exec("DELETE FROM buddies") ||
        state.db->exec(
            "INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (101, 102, x'01'), (102, 101, x'')")) {
      std::abort();
    }
    state.clients.clear();
    state.people.clear();
    state.people[101] = chatPerson{101, "Local Explorer", "", true, 0, 0, {{102, {1}}}, {"waiting line"}};
    state.people[102] = chatPerson{102, "Browser Visitor", "feed", true, 7, 1, {{101, {}}}, {}};
  }
};

awaitable<void> chatFuzzConversation(chatState& state, std::shared_ptr<chatClient> client) {
  auto first = co_await readChatPacket(*client->conn);
  if (!first) co_return;
  const auto claimed = parseChatLogin(first->type, first->body);
  if (!claimed) co_return;
  if (client->id != 0 && client->id != *claimed) co_return;
  if (initializeChat(state, client, *claimed)) co_return;
  for (;;) {
    auto packet = co_await readChatPacket(*client->conn);
    if (!packet) co_return;
    if (handlePacket(state, client, packet->type, packet->body)) co_return;
  }
}

}  // namespace

int fuzzChatFrames(const std::uint8_t* data, std::size_t size) {
  static chatFuzzWorld w;
  w.reset();
  const bool browser = size > 0 && (data[0] & 0x80) != 0;
  auto conn = std::make_shared<testing::scriptedConn>(streamPieces(data, size), "10.1.2.3");
  auto client = std::make_shared<chatClient>();
  client->remoteAddress = conn->remoteAddress().string();
  client->conn = conn;
  client->statusURL = "http://127.0.0.1:8080/status";
  if (browser) {
    client->id = 102;
    client->browserTokenHash = "feed";
  }
  auto done = boost::asio::co_spawn(w.net.context(), chatFuzzConversation(w.state, client), boost::asio::use_future);
  done.get();
  // Everything the state sent is whole frames.
  const auto out = conn->written();
  std::size_t at = 0;
  while (at + 4 <= out.size()) at += 4 + (std::size_t{out[at + 2]} << 8 | out[at + 3]);
  if (at != out.size()) std::abort();
  // The registration is the client's own, under its id.
  for (const auto& [id, c] : w.state.clients) {
    if (c->id != id || !w.state.people.contains(id)) std::abort();
  }
  // The lists in memory are the table's: a change is kept only once written.
  std::size_t rows = 0;
  const error listed =
      w.state.db->forEach("SELECT player_id, buddy_id, metadata FROM buddies", [&](const statement& row) -> error {
        std::int64_t player = 0, buddy = 0;
        blob metadata;
        if (error e = row.scan(player, buddy, metadata)) return e;
        const auto& buddies = w.state.people.at(static_cast<std::uint32_t>(player)).buddies;
        const auto it = buddies.find(static_cast<std::uint32_t>(buddy));
        if (it == buddies.end() || it->second != metadata) std::abort();
        ++rows;
        return {};
      });
  std::size_t inMemory = 0;
  for (const auto& [id, p] : w.state.people) inMemory += p.buddies.size();
  if (listed || rows != inMemory) std::abort();
  return 0;
}

}  // namespace qv
