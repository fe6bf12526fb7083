#pragma once
// What the end-to-end tests of the world need: a server with tracing, the
// login conversation that makes and selects default characters, world joins,
// stored characters, items and an administrator session seeded between runs,
// console requests under that session, and reading game messages until an
// expected one arrives.
#include "database/password_hasher.hpp"
#include "database/sql.hpp"
#include "support/game_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::testing {

inline constexpr std::uint32_t playfieldMessage = 0x5F4B1A39;
inline constexpr std::uint32_t characterMessage = 0x271B3A6B;
inline constexpr std::uint32_t removalMessage = 0x36510078;
inline constexpr std::uint32_t gameTimeMessage = 0x5F52412E;
inline constexpr std::uint32_t characterReadyMessage = 0x570C2039;
inline constexpr std::uint32_t characterIdentity = 50000;
inline constexpr std::uint16_t gamePacket = 10;
// The first word of a join frame from a client of the later layout.
inline constexpr std::uint16_t laterLayoutMark = 0xDFDF;

inline packetBytes joinFrame(std::uint32_t id, std::uint16_t first = 1) {
  return worldFrame(1, be32(0x1B) + be32(id), first);
}
// A native client's uncompressed game message: the 16-byte header (type,
// identity, the zero word) and `body`.
inline packetBytes gameFrame(std::uint32_t type, std::uint32_t id, const std::string& body) {
  return worldFrame(gamePacket, be32(0) + be32(type) + be32(characterIdentity) + be32(id) + be32(0) + body);
}

inline bool isGame(const packetBytes& p) { return p.size() >= 32 && getBE16(p, 2) == gamePacket; }
inline std::uint32_t typeOf(const packetBytes& p) { return getBE32(p, 20); }
inline std::uint32_t aboutOf(const packetBytes& p) { return getBE32(p, 28); }
inline bool is(const packetBytes& p, std::uint32_t type, std::uint32_t about) {
  return isGame(p) && typeOf(p) == type && aboutOf(p) == about;
}

// A later-layout message: its type at 16, the character it is about at 24,
// its body words from 29.
inline std::uint32_t laterType(const packetBytes& p) { return getBE32(p, 16); }
inline std::uint32_t laterAbout(const packetBytes& p) { return getBE32(p, 24); }
inline std::uint32_t laterWord(const packetBytes& p, std::size_t i) { return getBE32(p, 29 + 4 * i); }
// A later-layout client's game message of `type` from character `id`.
inline packetBytes laterFrame(std::uint32_t type, std::uint32_t id, const std::string& body) {
  return worldFrame(gamePacket, be32(type) + be32(characterIdentity) + be32(id) + '\x01' + body, laterLayoutMark);
}
// Big-endian words one after another.
inline std::string words(std::initializer_list<std::uint32_t> ws) {
  std::string out;
  for (std::uint32_t w : ws) out += be32(w);
  return out;
}

// The stored form of a browser's cookie: its SHA-256 in lower-case hex.
inline std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (const unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// A well-formed browser stream id made from a number.
inline std::string numberedStreamID(unsigned n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n); }

struct worldE2E : ::testing::Test {
  tempDir dir;
  serverPorts ports = serverPorts::pick();
  std::unique_ptr<serverProcess> server;
  std::optional<gameClient> login;

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = ports.args();
    args.push_back("-trace");
    for (auto& a : extra) args.push_back(a);
    server = std::make_unique<serverProcess>(dir.path() / "run", args);
    // The sanitizer build starts slowly on a busy machine.
    ASSERT_TRUE(server->waitListening(std::chrono::seconds(60))) << server->output();
    // The line is logged once the listeners are started, not bound: wait for the login port.
    ASSERT_TRUE(waitAccepting(ports.login)) << server->output();
    auto c = gameClient::connect(ports.login);
    ASSERT_TRUE(c) << c.error().message();
    login.emplace(std::move(*c));
  }
  void TearDown() override {
    if (!server) return;
    if (login) login->close();
    server->sendSignal(SIGINT);
    const auto ended = server->wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended && ended->status) << server->output();
    EXPECT_EQ(*ended->status, 0) << server->output();
  }

  std::filesystem::path runDir() const { return dir.path() / "run"; }

  // The first start makes the world database; the stop leaves it closed, so
  // that a test can seed it before `start`.
  void makeWorld() {
    serverProcess first(runDir(), ports.args());
    ASSERT_TRUE(first.waitListening(std::chrono::seconds(60))) << first.output();
    first.sendSignal(SIGINT);
    const auto ended = first.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended && ended->status && *ended->status == 0) << first.output();
  }
  // Stops the server with SIGINT; it must end with status 0.
  void stop() {
    if (login) login->close();
    login.reset();
    server->sendSignal(SIGINT);
    const auto ended = server->wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended && ended->status) << server->output();
    ASSERT_EQ(*ended->status, 0) << server->output();
    server.reset();
  }
  // One round of a kill test: `work` runs against the started server while a
  // thread kills it (SIGKILL) `lifetime` from now; the round ends once `work`
  // has returned and the process is gone, so that the caller can open the
  // database it left.
  void killDuring(std::chrono::milliseconds lifetime, const std::function<void()>& work) {
    killOnce([] { return false; }, lifetime, work);
  }
  // As killDuring, but the kill comes as soon as `due` holds (looked at every
  // few milliseconds while `work` runs), and `lifetime` from now at the latest.
  void killOnce(const std::function<bool()>& due, std::chrono::milliseconds lifetime,
                const std::function<void()>& work) {
    std::thread killer([this, &due, lifetime] {
      const auto at = std::chrono::steady_clock::now() + lifetime;
      for (auto now = std::chrono::steady_clock::now(); now < at && !due(); now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(2), at - now));
      server->sendSignal(SIGKILL);
    });
    work();
    killer.join();
    const auto ended = server->wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended && ended->signal) << server->output();
    server.reset();
    login.reset();
  }
  // The world database of a stopped server.
  std::shared_ptr<database> openWorld() {
    databaseOptions o;
    o.path = (runDir() / "data" / "world.sqlite").string();
    auto db = database::open(o);
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  // Stores a character that logs in with `password`, and its player row.
  // `columns` are further columns of the character (playfield, level, ...).
  static void storeCharacter(database& db, std::uint32_t id, const std::string& name, const std::string& password,
                             const std::vector<std::pair<std::string, sqlValue>>& columns = {}) {
    auto salt = newPasswordSalt();
    ASSERT_TRUE(salt);
    auto key = derivePasswordKey(password, *salt);
    ASSERT_TRUE(key);
    std::vector<sqlValue> values{id, name, *salt, *key};
    std::string names = "id, name, password_salt, password_hash", marks = "?, ?, ?, ?";
    for (const auto& [column, value] : columns) {
      names += ", " + column;
      marks += ", ?";
      values.push_back(value);
    }
    auto s = db.connect();
    ASSERT_TRUE(s) << s.error().message();
    auto stored = s->execValues(fmt::format("INSERT INTO characters ({}) VALUES ({})", names, marks), values);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_FALSE(s->exec("INSERT INTO players (id) VALUES (?)", id));
  }
  // Gives a stored (default) character a name and a password, so that a
  // later login conversation can list it.
  static void setCredentials(database& db, std::uint32_t id, const std::string& name, const std::string& password) {
    auto salt = newPasswordSalt();
    ASSERT_TRUE(salt);
    auto key = derivePasswordKey(password, *salt);
    ASSERT_TRUE(key);
    ASSERT_FALSE(
        db.exec("UPDATE characters SET name=?, password_salt=?, password_hash=? WHERE id=?", name, *salt, *key, id));
  }
  // Stores an item in a player's inventory slot and keeps the world's last
  // item id at or above it.
  static void storeItem(database& db, std::uint32_t item, std::uint32_t type, std::uint32_t templ,
                        std::uint32_t quality, std::uint32_t player, std::uint32_t slot, std::uint32_t count = 1) {
    ASSERT_FALSE(db.exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (?, ?, ?, ?, ?, 0)", item,
                         type, templ, quality, count));
    ASSERT_FALSE(db.exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (?, ?, ?)", item, player, slot));
    ASSERT_FALSE(db.exec("UPDATE world SET last_item_id = max(last_item_id, ?) WHERE id = 1", item));
  }

  // An administrator session whose token is "abc" (its SHA-256 is stored),
  // which `adminRequest` signs in with.
  static void storeAdminSession(database& db) {
    ASSERT_FALSE(db.exec(
        "INSERT INTO admin_users (id, username, password_salt, password_hash) VALUES (1, 'root', X'00', X'00')"));
    ASSERT_FALSE(
        db.exec("INSERT INTO admin_sessions (token_hash, admin_id, expires_at) VALUES "
                "(X'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', 1, 4102444800)"));
  }
  // A console request under the session of `storeAdminSession`; a POST
  // carries `body` as a form.
  result<httpReply> adminRequest(std::string_view method, const std::string& target, const std::string& body = "") {
    std::string head =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: qv_admin=abc\r\nConnection: close\r\n", method,
                    target, ports.http);
    if (method == "POST")
      head += fmt::format("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body.size());
    return httpExchange(ports.http, head + "\r\n" + body, false, std::chrono::seconds(60));
  }
  // One value of the stopped server's database as text, "-" for none.
  std::string storedText(const std::string& sql) {
    auto db = openWorld();
    if (!db) return "-";
    auto v = db->queryValue<std::string>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    EXPECT_FALSE(db->close());
    return v && *v ? **v : std::string("-");
  }

  // A listing by credentials waits for the password derivation, which takes
  // longer than the usual 10 s under a thread sanitizer on a loaded machine.
  static constexpr std::chrono::seconds credentialReplyTimeout{60};

  // Lists a stored character on the login conversation by its credentials,
  // so that it may be selected.
  void list(const std::string& name, const std::string& password) {
    ASSERT_FALSE(login->send(loginRequest(0x25, credentials(name, password))));
    auto reply = login->readPacket(credentialReplyTimeout);
    ASSERT_TRUE(reply && !reply->empty()) << server->output();
  }
  // Selects and joins the character, reads its first picture and says it is
  // ready.
  gameClient enterReady(std::uint32_t id) {
    select(id);
    gameClient c = joinWorld(id);
    (void)readUntil(c, gameTimeMessage, id);
    EXPECT_FALSE(c.send(gameFrame(characterReadyMessage, id, "")));
    return c;
  }

  // Lists the stored character `name` by its credentials, selects and joins
  // it as a later-layout client, reads its first picture up to the game time
  // (each game message of it to `pictured`, where given) and says it is
  // ready. A picture that ends early fails the test, and no ready is sent.
  gameClient enterLater(std::uint32_t id, const std::string& name, const std::string& password,
                        const std::function<void(const packetBytes&)>& pictured = {}) {
    list(name, password);
    select(id);
    gameClient c = joinWorld(id, laterLayoutMark);
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "no picture for " << name << "\n" << server->output();
        return c;
      }
      if (!isGame(*p)) continue;
      if (pictured) pictured(*p);
      if (laterType(*p) == gameTimeMessage) break;
    }
    EXPECT_FALSE(c.send(laterFrame(characterReadyMessage, id, "")));
    return c;
  }

  // A new default character, listed on the login conversation.
  std::uint32_t newCharacter() {
    EXPECT_FALSE(login->send(loginRequest(0x25)));
    auto list = login->readPacket();
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return 0;
    auto listed = decodeCharacterList(*list);
    EXPECT_TRUE(listed && listed->size() == 1) << server->output();
    return listed && !listed->empty() ? listed->front().id : 0;
  }
  // Selects the character, which admits one world join from this address.
  // Lists the stored character `name` by its credentials and selects it on a
  // login conversation of its own from `source` (so that several players can
  // be selected one after another); the caller keeps the conversation until
  // it joined.
  gameClient selectAlone(std::uint32_t id, const std::string& name, const std::string& password,
                         const std::string& source = "") {
    gameClient conversation = testing::mustConnect(ports.login, source);
    EXPECT_FALSE(conversation.send(loginRequest(0x25, credentials(name, password))));
    auto list = conversation.readPacket(credentialReplyTimeout);
    EXPECT_TRUE(list && !list->empty()) << server->output();
    EXPECT_FALSE(conversation.send(loginRequest(0x0F, be32(id))));
    auto reply = conversation.readPacket();
    EXPECT_TRUE(reply && !reply->empty()) << server->output();
    return conversation;
  }
  void select(std::uint32_t id) {
    ASSERT_FALSE(login->send(loginRequest(0x0F, be32(id))));
    auto reply = login->readPacket();
    ASSERT_TRUE(reply && !reply->empty()) << server->output();
  }
  gameClient joinWorld(std::uint32_t id, std::uint16_t first = 1) {
    auto c = gameClient::connect(ports.world);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->send(joinFrame(id, first)));
    return std::move(*c);
  }
  // The game messages up to and including the first of `type` about `about`.
  std::vector<packetBytes> readUntil(gameClient& c, std::uint32_t type, std::uint32_t about) {
    std::vector<packetBytes> out;
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "no message " << std::hex << type << " about " << std::dec << about << ": "
                      << (p ? "stream ended" : p.error().message()) << "\n"
                      << server->output();
        return out;
      }
      if (!isGame(*p)) continue;
      out.push_back(*p);
      if (is(*p, type, about)) return out;
    }
  }
  static bool contains(const std::vector<packetBytes>& ps, std::uint32_t type, std::uint32_t about) {
    for (const auto& p : ps)
      if (is(p, type, about)) return true;
    return false;
  }
};

}  // namespace qv::testing
