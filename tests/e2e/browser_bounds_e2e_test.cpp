// The bounds a browser meets, from outside against the real executable: the
// live streams one browser identity and one address may keep, player ids
// that come back (a visitor's that never joined, an unadopted visitor's
// that never came back), and the profile folder's file count and size.
// Each check prints the figures it saw at its bound.
#include "e2e/world_e2e.hpp"
#include "support/chat_client.hpp"
#include "support/http_client.hpp"
#include "support/websocket_client.hpp"

#include <fstream>
#include <regex>

namespace qv::testing {
namespace {

std::size_t residentMegabytes(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return static_cast<std::size_t>(std::stoull(line.substr(6))) >> 10;
  }
  return 0;
}

struct BrowserBoundsE2E : worldE2E {
  static std::string cookieFor(int i) { return fmt::format("BOUNDSCOOKIE{:014d}", i); }
  static std::uint32_t characterFor(int i) { return 7000 + static_cast<std::uint32_t>(i); }

  std::int64_t value(database& db, const std::string& sql) {
    auto v = db.queryValue<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    return v ? v->value_or(-1) : -1;
  }

  // Stores `count` characters, each with its browser's cookie.
  void storeBrowsers(int count) {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (int i = 0; i < count; ++i) {
      storeCharacter(*db, characterFor(i), fmt::format("Bounded{}", static_cast<char>('a' + i)), "secret",
                     {{"browser_token_hash", sha256Hex(cookieFor(i))}, {"playfield", 950}});
    }
  }

  // The answer to a chat stream's handshake from browser `i` at `source`:
  // the socket, and the first message (an acknowledgement once attached; the
  // close with its code and reason when refused).
  struct handshakeAnswer {
    std::optional<wsClient> socket;
    wsMessage first;
  };
  handshakeAnswer chatStream(int i, unsigned stream, const std::string& source, std::string_view received = "0",
                             std::string_view acknowledged = "0") {
    wsOptions o;
    o.path = "/browser-chat";
    o.subprotocol = "qv-stream-v1";
    o.headers.emplace_back("Cookie", "qv_client=" + cookieFor(i));
    o.source = source;
    handshakeAnswer out;
    auto c = wsClient::connect(ports.http, o);
    EXPECT_TRUE(c && c->open());
    if (!c || !c->open()) return out;
    EXPECT_FALSE(c->sendHandshake(numberedStreamID(stream), received, acknowledged));
    auto first = c->read(std::chrono::seconds(20));
    EXPECT_TRUE(first) << first.error().message();
    if (first) out.first = *first;
    out.socket.emplace(std::move(*c));
    return out;
  }
  static bool attached(const handshakeAnswer& a) { return a.socket && a.first.what == wsMessage::text; }
  static std::string refusal(const handshakeAnswer& a) {
    return a.first.what == wsMessage::close ? fmt::format("{} {}", a.first.code, a.first.reason) : "attached";
  }
};

// Four live chat streams per browser: the fifth is refused while each is
// held by a socket, and takes the place of the oldest one once that one's
// socket has gone. The kinds are apart: a world stream still opens.
TEST_F(BrowserBoundsE2E, AFifthChatStreamOfOneBrowserIsRefusedOrReplacesTheOldestUnheld) {
  makeWorld();
  storeBrowsers(1);
  start();
  const std::string source = "127.0.7.1";
  std::vector<handshakeAnswer> held;
  for (unsigned n = 1; n <= 4; ++n) {
    held.push_back(chatStream(0, n, source));
    ASSERT_TRUE(attached(held.back())) << n << " " << refusal(held.back());
  }
  for (unsigned attempt = 0; attempt < 2; ++attempt) {
    // Another address changes nothing: the cap is the browser's.
    const handshakeAnswer fifth = chatStream(0, 5, attempt == 0 ? source : "127.0.7.2");
    EXPECT_EQ(refusal(fifth), "1008 Too many streams for this browser");
  }
  {
    wsOptions o;
    o.path = "/browser-world";
    o.subprotocol = "qv-stream-v1";
    o.headers.emplace_back("Cookie", "qv_client=" + cookieFor(0));
    o.source = source;
    auto w = wsClient::connect(ports.http, o);
    ASSERT_TRUE(w && w->open());
    ASSERT_FALSE(w->sendHandshake(numberedStreamID(100), "0", "0"));
    auto first = w->read(std::chrono::seconds(20));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->what, wsMessage::text) << first->code << " " << first->reason;
  }
  // The first stream's socket goes; the stream lives on unheld, so the
  // fifth takes its place (the server notices the loss a moment later).
  held.front().socket->dropAbruptly();
  handshakeAnswer fifth;
  for (int attempt = 0; attempt < 100 && !attached(fifth); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fifth = chatStream(0, 5, source);
    if (!attached(fifth)) {
      EXPECT_EQ(refusal(fifth), "1008 Too many streams for this browser");
    }
  }
  ASSERT_TRUE(attached(fifth)) << refusal(fifth);
  // The first is gone for good: resuming it finds nothing.
  const handshakeAnswer resumed = chatStream(0, 1, source, "0", "1");
  EXPECT_EQ(refusal(resumed), "1008 Game session is no longer available");
  // Held again four times over: a sixth is refused, and a held stream is not taken.
  const handshakeAnswer sixth = chatStream(0, 6, source);
  EXPECT_EQ(refusal(sixth), "1008 Too many streams for this browser");
  const handshakeAnswer second = chatStream(0, 2, source, "0", "1");
  EXPECT_TRUE(attached(second)) << refusal(second);
}

// 32 live streams per address: eight browsers leave four chat streams each
// at one address (an address holds at most 16 sockets, so these streams are
// left unheld, their sockets closed); a ninth browser's stream there takes
// the place of the oldest, and the others live on.
TEST_F(BrowserBoundsE2E, TheThirtyThirdStreamFromOneAddressReplacesItsOldestUnheldStream) {
  makeWorld();
  storeBrowsers(9);
  start();
  const std::size_t before = residentMegabytes(server->pid());
  const std::string source = "127.0.8.1";
  for (int i = 0; i < 8; ++i) {
    for (unsigned n = 0; n < 4; ++n) {
      handshakeAnswer a = chatStream(i, static_cast<unsigned>(i) * 10 + n, source);
      ASSERT_TRUE(attached(a)) << i << " " << n << " " << refusal(a);
      // The browser goes away properly; its stream stays for a resume.
      ASSERT_FALSE(a.socket->sendClose(1000));
      for (int m = 0; m < 100; ++m) {
        auto got = a.socket->read(std::chrono::seconds(20));
        if (!got || got->what == wsMessage::close) break;
      }
    }
  }
  const std::size_t full = residentMegabytes(server->pid());
  // The server notices each close a moment after its answer: until then a
  // stream is held, and a new one may be refused.
  handshakeAnswer ninth;
  for (int attempt = 0; attempt < 100 && !attached(ninth); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ninth = chatStream(8, 90, source);
    if (!attached(ninth)) {
      EXPECT_EQ(refusal(ninth), "1008 Too many streams from this address");
    }
  }
  ASSERT_TRUE(attached(ninth)) << refusal(ninth);
  const handshakeAnswer oldest = chatStream(0, 0, source, "0", "1");
  EXPECT_EQ(refusal(oldest), "1008 Game session is no longer available");
  for (const auto& [i, n] : std::vector<std::pair<int, unsigned>>{{0, 1}, {7, 73}}) {
    const handshakeAnswer kept = chatStream(i, n, source, "0", "1");
    EXPECT_TRUE(attached(kept)) << i << " " << n << " " << refusal(kept);
  }
  std::fprintf(stderr,
               "stream caps: 32 live chat streams from one address; server memory %zu MB before, %zu MB with them\n",
               before, full);
}

struct launchedVisitor {
  int status = 0;
  std::uint32_t id = 0;
};

// Player ids come back: an unadopted visitor absent for thirty days of the
// world's running time is removed once the world runs and its id is the next launch's; a launch
// whose visitor never joined gives its id back at the next start, and the
// next launch takes it again.
TEST_F(BrowserBoundsE2E, IdsOfVisitorsThatNeverJoinedOrNeverCameBackAreHandedOutAgain) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    const auto daysAgo = [](int days) { return wallTime(std::chrono::system_clock::now() - std::chrono::days{days}); };
    struct storedVisitor {
      std::uint32_t id;
      bool password;
      int absentDays;
    };
    // The gone visitor, one back lately, and a named character as long absent.
    for (const storedVisitor& v : {storedVisitor{600, false, 40}, {601, false, 5}, {602, true, 40}}) {
      if (v.password) {
        storeCharacter(*db, v.id, fmt::format("Named{}", v.id), "secret");
      } else {
        ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, password_salt, password_hash) VALUES (?, ?, x'', x'')",
                              v.id, fmt::format("Visitor{}", v.id)));
        ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", v.id));
      }
      ASSERT_FALSE(db->exec("UPDATE players SET last_connected_at = ?, present_at = ? WHERE id = ?",
                            daysAgo(v.absentDays), std::int64_t{100 - v.absentDays} * 86400, v.id));
    }
    // Absence counts the world's running time.
    ASSERT_FALSE(db->exec("UPDATE world SET running_seconds = ? WHERE id = 1", std::int64_t{100} * 86400));
    ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = 1000 WHERE id = 1"));
    ASSERT_FALSE(db->close());
  }
  const auto launch = [&] {
    const std::string raw = fmt::format(
        "POST /browser-launch HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        ports.http);
    auto reply = httpExchangeFrom("127.0.9.1", ports.http, raw);
    EXPECT_TRUE(reply) << reply.error().message();
    launchedVisitor out;
    if (!reply) return out;
    out.status = reply->status;
    static const std::regex line("Gamebin\\.exe vazazoviz vazazoviz ([0-9]+) 2130706433 [0-9]+ 0 0");
    std::smatch m;
    if (std::regex_match(reply->body, m, line)) out.id = static_cast<std::uint32_t>(std::stoul(m[1]));
    return out;
  };
  start();
  // The world gives the gone visitor's id back once it runs.
  ASSERT_TRUE(server->waitForOutput("Gave back the ids of 1 characters without a password")) << server->output();
  const launchedVisitor first = launch();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.id, 600u);  // the gone visitor's id, before any new one
  stop();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    EXPECT_EQ(value(*db, "SELECT count(*) FROM characters WHERE id = 600"), 0);
    EXPECT_EQ(value(*db, "SELECT count(*) FROM characters WHERE id IN (601, 602)"), 2);
    EXPECT_EQ(value(*db, "SELECT count(*) FROM player_id_reservations WHERE id = 600"), 1);
    EXPECT_EQ(value(*db, "SELECT last_character_id FROM world"), 1000);
    ASSERT_FALSE(db->close());
  }
  // Never joined: the stop left it reserved, the start gives it back.
  start();
  const launchedVisitor second = launch();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.id, 600u);
  const launchedVisitor third = launch();
  EXPECT_EQ(third.id, 1001u);  // nothing else came back: a new id
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(value(*db, "SELECT count(*) FROM free_player_ids"), 0);
  EXPECT_EQ(value(*db, "SELECT count(*) FROM characters WHERE id IN (601, 602)"), 2);
}

struct profileFolderCase {
  const char* name;
  std::size_t seededFiles;   // small files already in the folder
  std::uint64_t seededSize;  // one more file of this size (sparse), 0 for none
  // Uploads of about 1 KB in turn to a session that fits and to a new one,
  // and the status each gets.
  std::vector<std::pair<bool, int>> uploads;  // (to the new session, status)
};

// The profile folder holds at most 1,000 files and 1 GiB: an upload that
// would pass either is refused with 507 and writes nothing, and the folder
// stays within the bound; what fits is still written.
TEST_F(BrowserBoundsE2E, ProfileUploadsPastTheFoldersBoundGet507AndTheFolderStaysWithinIt) {
  const std::vector<profileFolderCase> cases = {
      // The thousandth file is written; a new one is not, a file already
      // there still grows.
      {"files: 999 there", 999, 0, {{false, 204}, {true, 507}, {false, 204}, {true, 507}}},
      // One more batch fits; then nothing does.
      {"bytes: 1 GiB less 1,500 bytes there",
       0,
       (std::uint64_t{1} << 30) - 1500,
       {{false, 204}, {true, 507}, {false, 507}, {true, 507}}},
  };
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeAdminSession(*db);
    ASSERT_FALSE(db->close());
  }
  const std::filesystem::path folder = runDir() / "logs" / "profiles";
  for (const profileFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < c.seededFiles; ++i)
      std::ofstream(folder / fmt::format("{:08x}-0000-4000-8000-{:012x}.ndjson", i, i)) << "{}\n";
    if (c.seededSize > 0) {
      std::ofstream(folder / "00000000-0000-4000-8000-00000000ffff.ndjson").close();
      std::filesystem::resize_file(folder / "00000000-0000-4000-8000-00000000ffff.ndjson", c.seededSize);
    }
    start();
    const auto upload = [&](const std::string& session) {
      const std::string body = fmt::format("{{\"pad\":\"{}\"}}", std::string(1000, 'p'));
      const std::string raw = fmt::format(
          "POST /admin/browser-profile/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: qv_admin=abc\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
          session, ports.http, body.size(), body);
      auto reply = httpExchange(ports.http, raw);
      EXPECT_TRUE(reply) << reply.error().message();
      return reply ? *reply : httpReply{};
    };
    const std::string fits = "5f0c6a3e-8b1d-4c2a-9e7f-000000000001";
    const std::string past = "5f0c6a3e-8b1d-4c2a-9e7f-000000000002";
    for (std::size_t i = 0; i < c.uploads.size(); ++i) {
      const auto [toNew, expected] = c.uploads[i];
      const httpReply got = upload(toNew ? past : fits);
      EXPECT_EQ(got.status, expected) << i << " " << got.body;
      if (expected == 507) {
        EXPECT_EQ(got.body, "Profile folder is full\n") << i;
      }
    }
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      ++files;
      bytes += e.file_size();
    }
    EXPECT_LE(files, 1000u);
    EXPECT_LE(bytes, std::uint64_t{1} << 30);
    EXPECT_FALSE(std::filesystem::exists(folder / (past + ".ndjson")));
    // A correct client is still served.
    auto status = httpGet(ports.http, "/status");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->status, 200);
    std::fprintf(stderr, "profile folder at its bound (%s): %zu files, %llu bytes, server memory %zu MB\n", c.name,
                 files, static_cast<unsigned long long>(bytes), residentMegabytes(server->pid()));
    stop();
  }
}

}  // namespace
}  // namespace qv::testing
