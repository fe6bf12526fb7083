// The HTTP front of the real executable: the game client's server list byte
// for byte, the status routes, the administrator gate, the body limit, and
// the route tables under a base URL.
#include "support/game_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

namespace qv::testing {
namespace {

// One raw request on its own connection; the whole answer parsed.
result<httpReply> rawExchange(int port, const std::string& request) {
  // Failures to connect, write or read come back as the result's error, so a caller must check it
  // before using the reply.
  auto c = tcpClient::connect(port);
  if (!c) return fail(c.error());
  if (error e = c->write(request)) return fail(e);
  auto raw = c->readToEnd();
  if (!raw) return fail(raw.error());
  return parseHTTPReply(*raw);
}

// The extra headers are pasted in as they are, so each one must end with its own \r\n, as in
// "Content-Length: 0\r\n". Connection: close asks the server to hang up after answering, which is
// what lets rawExchange read to the end.
result<httpReply> request(int port, std::string_view method, std::string_view target, std::string_view headers = {}) {
  return rawExchange(port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n", method,
                                       target, port, headers));
}

// The exact body expected of a server list. Only the version and the two picked ports vary, so a
// changed line ending or field order fails the comparison.
std::string serverList(std::string_view version, const serverPorts& ports) {
  return fmt::format(
      "STARTINFO\r\nconnect=127.0.0.1\r\ndescription=Local Tessaly\r\nversion={}\r\nports={}\r\n"
      "url=http://127.0.0.1:{}/messages\r\nENDINFO\r\n",
      version, ports.login, ports.http);
}

TEST(HTTPFront, ServerListStatusAndTheAdministratorGate) {
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "run", ports.args());
  ASSERT_TRUE(server.waitListening()) << server.output();
  ASSERT_TRUE(waitAccepting(ports.http));

  struct listCase {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // The path picks the version: /target/dimensions.txt answers 14.9.1, while the root and an
  // arbitrary depth answer 11.0. The .bak case shows that the name must end the path, and the POST
  // to /status that this route does not take every method. The player list is empty because nobody
  // has joined this fresh server.
  const std::vector<listCase> lists = {
      {"GET", "/dimensions.txt", 200, serverList("11.0", ports)},
      {"POST", "/any/depth/dimensions.txt?q=1", 200, serverList("11.0", ports)},
      {"GET", "/target/dimensions.txt", 200, serverList("14.9.1", ports)},
      {"GET", "/dimensions.txt.bak", 404, "404 page not found\n"},
      {"POST", "/status", 404, "404 page not found\n"},
      {"GET", "/status/map-players", 200, "{\"players\":[]}\n"},
  };
  for (const auto& c : lists) {
    auto reply = request(ports.http, c.method, c.target);
    ASSERT_TRUE(reply.has_value()) << c.target << ": " << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.target;
    EXPECT_EQ(reply->body, c.body) << c.target;
  }
  auto players = request(ports.http, "GET", "/status/map-players");
  ASSERT_TRUE(players.has_value());
  // Indexing a missing header yields an empty string, so an absent field fails the comparison
  // instead of throwing.
  EXPECT_EQ(players->headers["content-type"], "application/json");
  EXPECT_EQ(players->headers["cache-control"], "no-store");
  auto head = request(ports.http, "HEAD", "/status");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  // Without a login the method decides the refusal: a POST gets a plain 401, while the GET of the
  // same path below is redirected to the login page.
  auto post = request(ports.http, "POST", "/admin/players/12", "Content-Length: 0\r\n");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 401);
  EXPECT_EQ(post->body, "Administrator login required\n");
  EXPECT_EQ(post->headers["x-frame-options"], "DENY");
  auto get = request(ports.http, "GET", "/admin/players/12");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 303);
  EXPECT_EQ(get->headers["location"], "/admin/login");
  // This request has no login either, so 403 instead of 401 shows that its cross-site origin is
  // what got it refused.
  auto crossSite = request(ports.http, "POST", "/admin/sql", "Sec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n");
  ASSERT_TRUE(crossSite.has_value());
  EXPECT_EQ(crossSite->status, 403);

  // A body over the limit is refused from its announced length.
  auto big = rawExchange(
      ports.http, fmt::format("POST /admin/players/12 HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", 11 << 20));
  // 11 << 20 announces 11,534,336 bytes, of which none are sent. The same path without a login
  // gave 401 above, so 413 also shows that the length is judged before the login.
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->status, 413);
}

TEST(HTTPFront, AJoinedPlayerIsListedWithItsZone) {
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "run", ports.args());
  ASSERT_TRUE(server.waitListening(std::chrono::seconds(60))) << server.output();
  ASSERT_TRUE(waitAccepting(ports.http));

  std::uint32_t id = 0;
  {
    // The login connection lives only in this block and is closed before the world connection
    // opens; only the character's id is carried over.
    auto login = gameClient::connect(ports.login);
    ASSERT_TRUE(login) << login.error().message();
    ASSERT_FALSE(login->send(loginRequest(0x25)));
    auto list = login->readPacket();
    ASSERT_TRUE(list);
    auto characters = decodeCharacterList(*list);
    // No character was created here, so the test relies on a fresh server offering exactly one for
    // this login.
    ASSERT_TRUE(characters && characters->size() == 1) << server.output();
    id = characters->front().id;
    ASSERT_FALSE(login->send(loginRequest(0x0F, be32(id))));
    // Waiting for the answer ensures the server has handled the choice of character before the
    // world connection names it.
    ASSERT_TRUE(login->readPacket());
  }
  auto world = gameClient::connect(ports.world);
  ASSERT_TRUE(world) << world.error().message();
  ASSERT_FALSE(world->send(worldFrame(1, be32(0x1B) + be32(id))));
  // The ping's answer comes after the join has run (and its zone has
  // published the list); the first picture may arrive before it ends.
  ASSERT_FALSE(world->send(worldFrame(11, be32(0))));
  for (;;) {
    auto packet = world->readPacket();
    ASSERT_TRUE(packet) << packet.error().message();
    // The two bytes at offset 2 hold the packet kind, the first argument of worldFrame. Packets of
    // other kinds are read and dropped until the ping's 11 comes back.
    if (getBE16(*packet, 2) == 11) break;
  }

  auto players = request(ports.http, "GET", "/status/map-players");
  ASSERT_TRUE(players.has_value());
  // For id 7 this gives {"id":7, and the comma keeps it from matching id 70.
  const std::string entry = fmt::format("{{\"id\":{},", id);
  const auto at = players->body.find(entry);
  ASSERT_NE(at, std::string::npos) << players->body;
  // Dropping everything before the entry makes the searches below start at this player rather than
  // at the head of the list.
  const std::string listed = players->body.substr(at);
  EXPECT_NE(listed.find("\"connected\":true"), std::string::npos) << listed;
  const auto zone = listed.find("\"zone\":\"");
  ASSERT_NE(zone, std::string::npos) << listed;
  // The default character starts in a playfield of the game content, so its
  // zone has a readable name.
  EXPECT_NE(listed.substr(zone + 8, 1), "\"") << listed;
  EXPECT_FALSE(listed.substr(zone + 8).starts_with("Playfield ")) << listed;
}

TEST(HTTPFront, UnderABaseURL) {
  tempDir dir;
  serverPorts ports = serverPorts::pick();
  std::vector<std::string> args = ports.args();
  // The value has a slash at both ends, and the redirects and the page's base element below repeat
  // it in that form.
  args.push_back("-base-url=/game/");
  serverProcess server(dir.path() / "run", args);
  ASSERT_TRUE(server.waitListening()) << server.output();
  ASSERT_TRUE(waitAccepting(ports.http));

  auto wasm = request(ports.http, "GET", "/game/wasm?x=1");
  ASSERT_TRUE(wasm.has_value());
  EXPECT_EQ(wasm->status, 301);
  // The redirect adds the trailing slash to the path and keeps the query behind it.
  EXPECT_EQ(wasm->headers["location"], "/game/wasm/?x=1");
  auto bare = request(ports.http, "GET", "/game");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->headers["location"], "/game/");
  // The same path answers 200 without a base URL; with one, only the prefixed route exists.
  auto outside = request(ports.http, "GET", "/status");
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->status, 404);
  auto page = request(ports.http, "GET", "/game/status");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<base href=\"/game/\">"), std::string::npos);
  auto list = request(ports.http, "GET", "/game/dimensions.txt");
  ASSERT_TRUE(list.has_value());
  // The list is the same as without a base URL: its url line still ends in /messages with no /game
  // prefix.
  EXPECT_EQ(list->body, serverList("11.0", ports));
  auto login = request(ports.http, "GET", "/game/admin");
  ASSERT_TRUE(login.has_value());
  // The administrator redirect does gain the prefix, where the server without a base URL sends
  // /admin/login.
  EXPECT_EQ(login->headers["location"], "/game/admin/login");
}

}  // namespace
}  // namespace qv::testing
