// The status page, its live player list and the readable zone names.
#include "web/status.hpp"

#include "serve.hpp"
#include "support/http_client.hpp"
#include "web/content_coding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Playfield names, each picked to take a different path through the naming rules. Playfield 100 is
// also the zone the route tests below put their players in, so they rely on it reading "Clan Basic
// Shop".
gameContent zoneTable() {
  gameContent c;
  const std::vector<std::pair<std::uint32_t, std::string>> names = {
      {100, "ord_smarket_clan_basic"},
      {101, "ord_smarket_neut_advanced"},
      {102, "ord_smarket_syndicate_sup"},
      {103, "ord_smarket_other_basic"},
      {104, "rare_smarket_clan_sup"},
      {105, "ord_smarket_clan"},
      {106, "ord_smarket_clan_basic_x"},
      {107, "Old_Harbour_District"},
      {108, ""},
      {109, "Plain"},
  };
  for (const auto& [id, name] : names) c.Playfields[id].Name = name;
  return c;
}

// The bytes of one gzip member, "" when they are not one.
std::string gunzip(std::string_view gz) {
  // Zeroed before use because inflateInit2 reads the allocator and input fields; null allocators
  // make zlib use its own.
  z_stream z{};
  // 15 is the largest window and adding 16 makes zlib accept a gzip wrapper alone, so a bare
  // deflate or zlib stream ends as "" here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  // Each pass unpacks up to 16384 bytes. The loop ends at the end of the member, at corrupt data,
  // or when input runs out: inflate can then make no progress and reports a buffer error, so
  // truncated or empty input does not loop forever.
  while (rc == Z_OK) {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what it wrote; the last chunk is
    // rarely full.
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  // The stream end is reported after zlib has checked the member's checksum and length. Input left
  // over means bytes follow the member, which also counts as a failure, so a body with trailing
  // garbage cannot pass as equal.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : std::string{};
}

// A four-part name starting with "ord" becomes side, grade and "Shop": "ord_smarket_neut_advanced"
// gives "Neutral Advanced Shop". Other names just trade underscores for spaces and keep their
// case. An empty name and an unknown id both fall back to "Playfield" and the number.
TEST(StatusZoneName, TheNamingRules) {
  const gameContent c = zoneTable();
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {100, "Clan Basic Shop"},
      {101, "Neutral Advanced Shop"},
      {102, "Syndicate Sup Shop"},
      {103, " Basic Shop"},               // an unknown side is an empty word
      {104, "rare smarket clan sup"},     // not "ord": not the shop form
      {105, "ord smarket clan"},          // three parts: not the shop form
      {106, "ord smarket clan basic x"},  // five parts
      {107, "Old Harbour District"},
      {108, "Playfield 108"},  // empty name
      {109, "Plain"},
      {9999, "Playfield 9999"},  // unknown playfield
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(statusZoneName(c, id), want) << id;
}

TEST(StatusJSON, TextsAreEscapedForHTMLAndFloatsShortest) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\tc\x01", R"("a\nb\tc\u0001")"},
      {"Zoë \xe2\x80\xa8", "\"Zo\xc3\xab \\u2028\""},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(jsonString(in), want) << in;
  // The expected text is the shortest that reads back as the same float: 1e20f is not exactly
  // 10^20, yet prints as such. Plain digits give way to an exponent at 1e21 and somewhere below
  // 1e-6, negative zero keeps its sign, and NaN becomes null because JSON has no such number.
  const std::vector<std::pair<float, std::string>> numbers = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {-123.25f, "-123.25"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [in, want] : numbers) EXPECT_EQ(jsonFloat(in), want) << want;
}

// Compares the whole text, so field order, number format and the final newline are all pinned. An
// empty list still gives a players array, not null or a missing field.
TEST(StatusJSON, TheDocumentOfPlayers) {
  EXPECT_EQ(mapPlayersDocument({}), "{\"players\":[]}\n");
  mapPlayer p;
  p.ID = 7;
  p.Name = "Ann<";
  p.Title = "";
  p.Playfield = 100;
  p.Zone = "Clan Basic Shop";
  p.Position = {1.5f, 0.1f, -2};
  p.Rotation = {0, 0, 0, 1};
  p.Connected = true;
  EXPECT_EQ(mapPlayersDocument({p}),
            R"({"players":[{"id":7,"name":"Ann\u003c","title":"","playfield":100,"zone":"Clan Basic Shop",)"
            R"("position":[1.5,0.1,-2],"rotation":[0,0,0,1],"connected":true}]})"
            "\n");
  // The entrance is optional: the exact text above has no such field while it is unset. Once set
  // it comes last, so the two closing braces in the searched text end the entrance and then the
  // player.
  p.Entrance = mapEntrance{100, {1, 2, 3}};
  EXPECT_NE(mapPlayerJSON(p).find(R"(,"entrance":{"playfield":100,"position":[1,2,3]}})"), std::string::npos);
}

// Runs the list builder on six players covering connection state, unknown zones and missions with
// and without a map position. Survivors keep their input order.
TEST(StatusPlayers, ConnectedPlayersWithZoneNamesAndMissionEntrances) {
  gameContent c = zoneTable();
  c.Playfields[700].Name = "Outer_Coast";
  c.Playfields[701].Name = "Inner_Vault";
  c.MapCoordinates.Playfields[700] = {10, 20};  // 701 has no place on the map
  const auto at = [](std::uint32_t id, std::uint32_t pf, bool connected, std::optional<mapEntrance> e = {}) {
    mapPlayer p;
    p.ID = id;
    p.Playfield = pf;
    p.Connected = connected;
    p.Entrance = e;
    return p;
  };
  const std::vector<mapPlayer> all = {
      at(1, 101, true),
      at(2, 101, false),                              // not connected: left out
      at(3, 9999, true),                              // unknown, no mission
      at(4, 50123, true, mapEntrance{5, {9, 9, 9}}),  // mission on the map: entrance replaced
      at(5, 50124, true, mapEntrance{5, {9, 9, 9}}),  // mission off the map: entrance kept
      at(6, 50125, true),                             // mission off the map: entrance filled
  };
  // Stands in for the mission lookup. An answer turns the zone name into "Private mission in", the
  // entrance playfield's readable name and the world number; no answer for 9999 leaves the
  // ordinary "Playfield 9999".
  const auto missions = [](std::uint32_t world) -> std::optional<mapEntrance> {
    if (world == 50123) return mapEntrance{700, {1, 2, 3}};
    if (world == 50124 || world == 50125) return mapEntrance{701, {4, 5, 6}};
    return std::nullopt;
  };
  const auto shown = statusPlayerList(all, c, missions);
  // Player 2 is dropped, so from here indices run behind ids: shown[1] is player 3 and shown[4] is
  // player 6. The assertion stops the test before a short list is indexed.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0].ID, 1u);
  EXPECT_EQ(shown[0].Zone, "Neutral Advanced Shop");
  EXPECT_EQ(shown[1].Zone, "Playfield 9999");
  EXPECT_FALSE(shown[1].Entrance);
  EXPECT_EQ(shown[2].Zone, "Private mission in Outer Coast #50123");
  ASSERT_TRUE(shown[2].Entrance);
  EXPECT_EQ(shown[2].Entrance->Playfield, 700u);
  EXPECT_EQ(shown[2].Entrance->Position, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(shown[3].Zone, "Private mission in Inner Vault #50124");
  // Player 5 keeps its own entrance in playfield 5 because the mission's entrance, 701, has no map
  // coordinates. Player 6 brought none, so it gets 701 all the same.
  EXPECT_EQ(shown[3].Entrance->Playfield, 5u);
  EXPECT_EQ(shown[4].Entrance->Playfield, 701u);
}

TEST(StatusPlayers, TheRouteAnswersJSONNeverCachedOr500) {
  netRuntime net(2);
  const gameContent c = zoneTable();
  // A world with no callbacks set is valid input: the route answers 200 with an empty list instead
  // of calling an empty function.
  auto res =
      testing::serveOnce(net, statusPlayers(statusWorld{}, c), testing::makeRequest("GET", "/status/map-players"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"players\":[]}\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");

  statusWorld one;
  // With no published list set, the route falls back to asking this callback, which may fail;
  // hence the result type.
  one.players = [] {
    mapPlayer p;
    p.ID = 3;
    p.Name = "Bo";
    p.Playfield = 100;
    p.Connected = true;
    return result<std::vector<mapPlayer>>(std::vector<mapPlayer>{p});
  };
  res = testing::serveOnce(net, statusPlayers(one, c), testing::makeRequest("GET", "/status/map-players"));
  EXPECT_NE(res.body.find(R"("zone":"Clan Basic Shop")"), std::string::npos) << res.body;

  statusWorld failing;
  // The reply carries a fixed sentence. The error's own text, "zone 5 stopped", must not reach the
  // client.
  failing.players = [] { return result<std::vector<mapPlayer>>(fail(error("zone 5 stopped"))); };
  res = testing::serveOnce(net, statusPlayers(failing, c), testing::makeRequest("GET", "/status/map-players"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Cannot read online players\n");

  // Without a published list too, gzip is answered to whom accepts it.
  const auto plain = testing::serveOnce(net, statusPlayers(one, c), testing::makeRequest("GET", "/status/map-players"));
  res = testing::serveOnce(net, statusPlayers(one, c),
                           testing::makeRequest("GET", "/status/map-players", {{"Accept-Encoding", "gzip"}}));
  // A missing header reads as "" here. Vary is on the uncompressed answer as well, since that
  // answer too depended on what the request accepted.
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(res.header("Content-Encoding"), "gzip");
  EXPECT_EQ(res.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(gunzip(res.body), plain.body);
}

// Which Accept-Encoding fields (none, one or several) accept gzip.
TEST(StatusPlayers, AcceptEncodingDecidesOnGzip) {
  // Each string becomes a header line of its own, so an empty list means no header at all, while a
  // list holding "" means a header with an empty value. Neither accepts gzip.
  const struct {
    std::vector<std::string> fields;
    bool gzip;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZIP;q=0.5"}, true},
      {{"br, gzip;q=0"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"deflate"}, false},
      {{"identity"}, false},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{" deflate ,X-Gzip ; Q=1.000 "}, true},
      {{"gzip;q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;q=0, *"}, false},  // the named coding decides before "*"
      {{"*;q=0, gzip"}, true},
      {{"gzip;q=2"}, false},  // a malformed weight: as if not named
      {{"gzip;q=0.5x"}, false},
      {{"gzipped, xgzip"}, false},
      {{""}, false},
      {{"br", "gzip"}, true},  // several fields read as one list
      {{"*", "gzip;q=0"}, false},
  };
  for (const auto& tc : cases) {
    std::vector<httpHeader> headers;
    // The name is lower case here and "Accept-Encoding" in the route test above; both spellings
    // have to be found.
    for (const auto& f : tc.fields) headers.push_back({"accept-encoding", f});
    const auto req = testing::makeRequest("GET", "/status/map-players", headers);
    EXPECT_EQ(acceptsGzip(req), tc.gzip) << ::testing::PrintToString(tc.fields);
  }
}

// Over a real connection: gzip to a browser's request, inflating to exactly
// the plain document, and that document unchanged to a request without the
// header. The list is varied enough that even the compressed copy goes out
// of its sealed file.
TEST(StatusPlayers, TheCompressedListOverHTTPInflatesToThePlainOne) {
  netRuntime net(2);
  const gameContent c = zoneTable();
  auto board = std::make_shared<playerBoard>();
  std::vector<listedPlayer> listed;
  std::vector<mapPlayer> expected;
  // A fixed seed gives the same players on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    // Unsigned arithmetic wraps at 2^32, which is the modulus this generator needs.
    seed = seed * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 gives a
    // value from 0 up to but not including 1; the largest is 16777215/16777216.
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (std::uint32_t id = 1; id <= 2000; ++id) {
    // Elements in braces are evaluated left to right, so the name takes the seed before the five
    // draws for position and rotation. With parentheses the order would be open and the data could
    // differ between compilers.
    listedPlayer p{id,  "P" + std::to_string(seed % 100000),          "",
                   100, {next() * 4000, next() * 100, next() * 4000}, {0, next(), 0, next()},
                   true};
    // The same player in the route's own type, copied before p is moved away below. These copies
    // lead to the expected document without going through the board.
    mapPlayer m;
    m.ID = p.id;
    m.Name = p.name;
    m.Playfield = p.playfield;
    m.Position = p.position;
    m.Rotation = p.rotation;
    m.Connected = true;
    listed.push_back(std::move(p));
    expected.push_back(std::move(m));
  }
  const std::string plainDocument =
      mapPlayersDocument(statusPlayerList(expected, c, [](std::uint32_t) { return std::optional<mapEntrance>{}; }));
  // The board knows a publisher by this variable's address; its value plays no part. It must
  // outlive the publications made under it.
  const int zone = 0;
  board->publish(&zone, listed);
  statusWorld live;
  // The lambda holds a share of the board, so the board lives as long as the handler that reads
  // it.
  live.published = [board]() -> std::optional<playerListSnapshot> { return board->read(); };

  const int port = testing::freePort();
  auto server = std::make_shared<httpServer>(port, statusPlayers(live, c));
  // The server runs on the runtime's threads while the test thread acts as client. The future
  // delivers how serving ended and is collected at the end.
  auto served =
      boost::asio::co_spawn(boost::asio::make_strand(net.context()), server->listenAndServe(), boost::asio::use_future);
  // A request sent before the port is listening would be refused, so wait for it first.
  ASSERT_TRUE(testing::waitAccepting(port));
  // An empty argument leaves the header out altogether instead of sending it without a value.
  // "Connection: close" asks the server to end the connection after this one answer.
  const auto get = [port](std::string_view acceptEncoding) {
    std::string request = "GET /status/map-players HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!acceptEncoding.empty()) request += "Accept-Encoding: " + std::string(acceptEncoding) + "\r\n";
    return testing::httpExchange(port, request + "\r\n");
  };

  const auto gz = get("gzip, deflate, br");
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_EQ(gz->status, 200);
  EXPECT_EQ(gz->headers.at("content-encoding"), "gzip");
  EXPECT_EQ(gz->headers.at("vary"), "Accept-Encoding");
  EXPECT_EQ(gz->headers.at("content-type"), "application/json");
  EXPECT_EQ(gz->headers.at("cache-control"), "no-store");
  EXPECT_EQ(gz->headers.at("content-length"), std::to_string(gz->body.size()));
  // Guards the premise of the test: a compressed body below this size would still compare equal,
  // but would no longer cover the route through the file.
  EXPECT_GE(gz->body.size(), sharedDocumentFileSize);
  EXPECT_LT(gz->body.size(), plainDocument.size());
  // Compared as a bool because EXPECT_EQ would print both documents, each with 2000 players, on a
  // failure.
  EXPECT_TRUE(gunzip(gz->body) == plainDocument);

  // Two ways to get the plain form: no header at all, and a header that names gzip with weight 0.
  for (const std::string_view refused : {"", "br, gzip;q=0"}) {
    const auto plain = get(refused);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->headers.count("content-encoding"), 0u) << refused;
    EXPECT_EQ(plain->headers.at("vary"), "Accept-Encoding");
    EXPECT_TRUE(plain->body == plainDocument) << refused << ": " << plain->body.size();
  }

  // Close first, then wait: serving does not finish on its own. The ten-second limit turns a
  // shutdown that hangs into a failure, and get() is reached only when the result is ready.
  // closedServer is the expected ending, not a fault.
  server->close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(served.get(), httpServer::closedServer());
}

// With a running world the route reads the list the zones published and
// never asks them; a new publication is served.
TEST(StatusPlayers, ThePublishedListIsServedWithoutAskingTheZones) {
  netRuntime net(2);
  const gameContent c = zoneTable();
  auto board = std::make_shared<playerBoard>();
  // Counts calls to the direct question. It has to stay 0 through all three requests, though the
  // callback is set and would answer.
  int zoneQuestions = 0;
  statusWorld live;
  live.players = [&zoneQuestions] {
    ++zoneQuestions;
    return result<std::vector<mapPlayer>>(std::vector<mapPlayer>{});
  };
  live.published = [board]() -> std::optional<playerListSnapshot> { return board->read(); };
  // Equal values but two objects, so two addresses: the board sees two zones.
  const int zoneA = 0, zoneB = 0;
  board->publish(&zoneA, {{3, "Bo", "", 100, {1, 2, 3}, {0, 0, 0, 1}, true}, {9, "Off", "", 100, {}, {}, false}});
  board->publish(&zoneB, {{5, "Al", "", 100, {}, {0, 0, 0, 1}, true}});
  // One handler serves all the requests below, so whatever document it keeps from the first must
  // be given up when the board changes. A new handler for each request would not show that.
  const httpHandler route = statusPlayers(live, c);
  auto res = testing::serveOnce(net, route, testing::makeRequest("GET", "/status/map-players"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  const auto bo = res.body.find(R"("id":3,)"), al = res.body.find(R"("id":5,)");
  // A missing id gives npos, the largest value, which would make the order check below
  // meaningless, so both are asserted first.
  ASSERT_NE(bo, std::string::npos) << res.body;
  ASSERT_NE(al, std::string::npos) << res.body;
  EXPECT_LT(bo, al) << "sorted by id across zones";
  EXPECT_EQ(res.body.find(R"("id":9,)"), std::string::npos) << "only connected players";

  // Someone connects: the next request shows them.
  board->publish(&zoneB, {{5, "Al", "", 100, {}, {0, 0, 0, 1}, true}, {7, "Cy", "", 100, {}, {0, 0, 0, 1}, true}});
  res = testing::serveOnce(net, route, testing::makeRequest("GET", "/status/map-players"));
  EXPECT_NE(res.body.find(R"("id":7,)"), std::string::npos) << res.body;
  // Withdrawing removes what that zone published, here players 5 and 7. Zone A's player 3 must
  // survive it.
  board->withdraw(&zoneB);
  res = testing::serveOnce(net, route, testing::makeRequest("GET", "/status/map-players"));
  EXPECT_EQ(res.body.find(R"("id":7,)"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("id":3,)"), std::string::npos) << res.body;
  EXPECT_EQ(zoneQuestions, 0);
}

// Requests that find the document stale together get one document written
// for all of them, not one each.
TEST(StatusPlayers, RequestsArrivingTogetherShareOneWrittenDocument) {
  netRuntime net(4);
  const gameContent c = zoneTable();
  auto board = std::make_shared<playerBoard>();
  const int zone = 0;
  // Playfield 500 is no content playfield: writing the document asks for its mission once.
  board->publish(&zone, {{3, "Bo", "", 500, {1, 2, 3}, {0, 0, 0, 1}, true}});
  constexpr int requests = 3;
  // Guards the two counters, which the callbacks change from several threads.
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0, writes = 0;
  statusWorld live;
  // Counts each look at the board and wakes the writer, which may be waiting for the last one.
  live.published = [&, board]() -> std::optional<playerListSnapshot> {
    std::lock_guard lock(mu);
    ++reads;
    cv.notify_all();
    return board->read();
  };
  // Runs while a document is being written. The first writer waits here until reads reaches 3;
  // waiting releases the mutex, so the other requests can still read the board. Should they never
  // arrive, the five-second limit lets the test go on instead of hanging. If each request wrote
  // its own document, writes would end at 3.
  live.privateMission = [&](std::uint32_t) -> std::optional<mapEntrance> {
    std::unique_lock lock(mu);
    ++writes;
    // The first document is finished only once every request has looked for one.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return reads == requests; });
    return std::nullopt;
  };
  const httpHandler route = statusPlayers(live, c);
  // Sized beforehand so that each thread fills its own element without a lock; growing the vector
  // from the threads would be a race.
  std::vector<httpResponse> answers(requests);
  std::vector<std::thread> clients;
  for (int i = 0; i < requests; ++i)
    clients.emplace_back(
        [&, i] { answers[i] = testing::serveOnce(net, route, testing::makeRequest("GET", "/status/map-players")); });
  // After the joins no callback is running, so the counters and answers can be read without the
  // mutex.
  for (auto& t : clients) t.join();
  EXPECT_EQ(writes, 1);
  for (const auto& res : answers) {
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(R"("id":3,)"), std::string::npos) << res.body;
  }
}

// Follows one player through joining, an equal publication, a move and a disconnection. The
// version moves with each real change; membership stays put for the move and rises for the joining
// and the disconnection.
TEST(PlayerBoard, VersionsCountChangesAndMembershipOnlyComingsAndGoings) {
  playerBoard board;
  const int zone = 0;
  const auto start = board.read();
  board.publish(&zone, {{1, "A", "", 5, {}, {}, true}});
  const auto joined = board.read();
  EXPECT_GT(joined.version, start.version);
  EXPECT_GT(joined.membership, start.membership);
  board.publish(&zone, {{1, "A", "", 5, {}, {}, true}});
  EXPECT_EQ(board.read().version, joined.version) << "an equal list changes nothing";
  board.publish(&zone, {{1, "A", "", 5, {4, 0, 4}, {}, true}});
  const auto moved = board.read();
  EXPECT_GT(moved.version, joined.version);
  EXPECT_EQ(moved.membership, joined.membership);
  board.publish(&zone, {{1, "A", "", 5, {4, 0, 4}, {}, false}});
  EXPECT_GT(board.read().membership, moved.membership);
  // The board keeps a disconnected player in its list. Leaving such players out is done later,
  // when the document is made.
  ASSERT_EQ(board.read().players->size(), 1u);
  EXPECT_FALSE(board.read().players->front().connected);
}

// A change of some entries counts as the publication of the list it leaves:
// the same merged list, version and membership moved as that would move them.
TEST(PlayerBoard, AChangeOfSomeEntriesCountsAsPublishingTheWholeList) {
  const listedPlayer a{1, "A", "", 5, {}, {}, true}, b{4, "B", "", 5, {}, {}, true}, c{9, "C", "", 5, {}, {}, false};
  listedPlayer bMoved = b, bGone = b, cBack = c;
  bMoved.position = {4, 0, 4};
  bGone.connected = false;
  cBack.connected = true;
  const listedPlayer between{6, "D", "", 5, {}, {}, true}, first{0, "E", "", 5, {}, {}, true};
  // present holds entries to add or replace, gone the ids to remove, and after the zone's full
  // list once both are done. The two flags say whether each counter should advance.
  struct step {
    const char* what;
    std::vector<listedPlayer> present;
    std::vector<std::uint32_t> gone;
    std::vector<listedPlayer> after;
    bool version, membership;
  };
  // The steps build on each other, so their order matters: "departures" can remove ids 0 and 9
  // only because earlier steps left them there. In "many gone at once" only id 4 exists, and it
  // was already disconnected, yet membership moves: leaving the list counts as well.
  const std::vector<step> steps = {
      {"an equal entry", {b}, {}, {a, b, c}, false, false},
      {"an unknown id gone", {}, {7}, {a, b, c}, false, false},
      {"a move", {bMoved}, {}, {a, bMoved, c}, true, false},
      {"a disconnection", {bGone}, {}, {a, bGone, c}, true, true},
      {"a connection", {cBack}, {}, {a, bGone, cBack}, true, true},
      {"arrivals in id order", {between, first}, {}, {first, a, bGone, between, cBack}, true, true},
      {"departures", {}, {0, 9}, {a, bGone, between}, true, true},
      {"one gone, one equal", {a}, {6}, {a, bGone}, true, true},
      {"many gone at once, unknown ids among them", {}, {17, 16, 15, 14, 13, 12, 11, 10, 4}, {a}, true, true},
      {"many unknown ids gone", {}, {20, 21, 22, 23, 24, 25, 26, 27, 28}, {a}, false, false},
  };
  const int zone = 0, other = 0;
  playerBoard changed, whole;
  changed.publish(&zone, {a, b, c});
  whole.publish(&zone, {a, b, c});
  // A second zone whose id 3 falls between ids 1 and 4 of the first, so the merged list has to
  // interleave the two zones.
  changed.publish(&other, {{3, "O", "", 7, {}, {}, true}});
  whole.publish(&other, {{3, "O", "", 7, {}, {}, true}});
  for (const auto& s : steps) {
    const auto before = changed.read();
    // One board gets the partial change, the other the finished list. Both have had the same
    // history since they were empty, so the counters themselves can be compared, not just whether
    // they rose.
    changed.change(&zone, s.present, s.gone);
    whole.publish(&zone, s.after);
    const auto now = changed.read(), expected = whole.read();
    EXPECT_EQ(*now.players, *expected.players) << s.what;
    EXPECT_EQ(now.version, expected.version) << s.what;
    EXPECT_EQ(now.membership, expected.membership) << s.what;
    EXPECT_EQ(now.version > before.version, s.version) << s.what;
    EXPECT_EQ(now.membership > before.membership, s.membership) << s.what;
  }
}

// The script is given by a relative path, so the browser resolves it against the base element; a
// wrong base would break it. The last check shows both quotes, both angle brackets and the
// ampersand escaped, so a base cannot end its attribute early.
TEST(StatusPage, TheBaseURLIsItsEscapedBase) {
  const std::string page = statusPageHTML("/game/");
  EXPECT_NE(page.find("<base href=\"/game/\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Server status - Tessaly</title>"), std::string::npos);
  EXPECT_NE(page.find("src=\"status/map.js\""), std::string::npos);
  EXPECT_NE(page.find("Find other players on Tessaly. Updates every 5 seconds."), std::string::npos);
  EXPECT_NE(page.find("<canvas width=\"1000\" height=\"480\" aria-label=\"Online player map\">"), std::string::npos);
  EXPECT_NE(statusPageHTML("/a'b\"<&>/").find("<base href=\"/a&#39;b&#34;&lt;&amp;&gt;/\">"), std::string::npos);
}

}  // namespace
}  // namespace qv
