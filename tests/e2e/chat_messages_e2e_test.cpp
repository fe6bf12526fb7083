// Chat messages, history and buddy lists with the real executable: Global
// lines, tells and their refusals, the message limits, the history replayed
// at the next login (in the game client's 8-bit text), vicinity lines typed
// on the world connection, buddy packets and commands with the presence
// notices, and buddy changes that survive a kill.
#include "e2e/world_e2e.hpp"

#include "support/chat_client.hpp"

#include <map>
#include <random>
#include <regex>
#include <thread>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t alpha = 5, bravo = 6, charlie = 7, delta = 8;
constexpr const char* chatPassword = "chatter";
const std::map<std::uint32_t, std::string> chatNames{
    {alpha, "Alpha"}, {bravo, "Bravo"}, {charlie, "Charlie"}, {delta, "Delta"}};
// Where the default characters stand in the arrival playfield.
constexpr float chatHomeX = 52.625f, chatHomeY = 14.75f, chatHomeZ = 56.875f;
const std::string globalIdentity("\x87\0\0\0\x01", 5);

std::string chatWord(std::uint32_t v) { return be32(v); }
std::string chatShort(std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string chatCommandBody(const std::vector<std::string>& words) {
  std::string out = chatShort(static_cast<std::uint16_t>(words.size()));
  for (const auto& w : words) out += chatText(w);
  return out;
}
// A block 0 then a block 1 of message metadata.
std::string chatMetadata() {
  return std::string(1, '\0') + std::string(12, '\x05') + chatText("link") + chatText("") + '\x01' + "ab" +
         chatText("x") + chatText("y");
}

struct ChatMessagesE2E : worldE2E {
  int chatPort() const { return ports.world + 1; }
  std::string ended(const std::string& text) const {
    return fmt::format("Connection on port {}: {}", chatPort(), text);
  }

  // The stored characters, each with `columns` (playfield, position) of its own.
  void seed(const std::map<std::uint32_t, std::vector<std::pair<std::string, sqlValue>>>& columns = {},
            const std::function<void(database&)>& more = {}) {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const auto& [id, name] : chatNames) {
      std::vector<std::pair<std::string, sqlValue>> c{
          {"playfield", 950}, {"position_x", chatHomeX}, {"position_y", chatHomeY}, {"position_z", chatHomeZ}};
      if (const auto it = columns.find(id); it != columns.end()) c = it->second;
      storeCharacter(*db, id, name, chatPassword, c);
    }
    if (more) more(*db);
    ASSERT_FALSE(db->close());
  }
  // The character in the world and ready, from 127.0.0.1.
  gameClient inWorld(std::uint32_t id) {
    list(chatNames.at(id), chatPassword);
    return enterReady(id);
  }
  // A chat login from the world connection's address, read up to the
  // greeting that ends the login batch; the batch's frames.
  std::pair<chatTestClient, std::vector<chatTestFrame>> chatAs(std::uint32_t id) {
    auto c = chatTestClient::connect(chatPort(), "127.0.0.1");
    EXPECT_TRUE(c) << c.error().message();
    auto seed = c->readSeed();
    EXPECT_TRUE(seed) << seed.error().message();
    EXPECT_FALSE(c->login(id));
    std::vector<chatTestFrame> batch;
    for (;;) {
      auto f = c->readFrame(20s);
      if (!f || f->type == 0xFFFF) {
        ADD_FAILURE() << "no login batch for " << id << "\n" << server->output();
        break;
      }
      batch.push_back(*f);
      if (f->type == 36 && f->body.find("[Server] ") == 2) break;
    }
    return {std::move(*c), std::move(batch)};
  }
  // The next frame, which must come.
  chatTestFrame next(chatTestClient& c) {
    auto f = c.readFrame(20s);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : chatTestFrame{0xFFFF, {}};
  }
  // Nothing arrived before the answer to an echo.
  void nothingPending(chatTestClient& c) {
    ASSERT_FALSE(c.send(100, "quiet?"));
    const chatTestFrame f = next(c);
    EXPECT_EQ(f.type, 100) << f.body;
    EXPECT_EQ(f.body, "quiet?");
  }
  std::int64_t count(database& db, const std::string& sql) {
    auto n = db.queryValue<std::int64_t>(sql);
    EXPECT_TRUE(n) << n.error().message();
    return n && *n ? **n : -1;
  }
};

TEST_F(ChatMessagesE2E, LinesTellsLimitsAndTheReplayedHistory) {
  seed({}, [](database& db) {
    // 600 stored lines of Alpha's; the fraction of the seconds is optional.
    for (int i = 0; i < 600; ++i) {
      ASSERT_FALSE(db.exec(
          "INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, "
          "playfield, message) VALUES (5, ?, 'Global', 6, 'Bravo', 0, '', 0, ?)",
          fmt::format("2026-03-04T05:{:02}:{:02}{}Z", i / 60, i % 60, i % 2 ? ".25" : ""), fmt::format("old {}", i)));
    }
  });
  start();
  gameClient a = inWorld(alpha);
  gameClient b = inWorld(bravo);
  gameClient c = inWorld(charlie);  // in the world without chat

  // The newest 500 of the 600 lines, oldest first, between the buddy list and the greeting.
  auto [chatA, batchA] = chatAs(alpha);
  ASSERT_EQ(batchA.size(), 3u + 500u + 1u) << server->output();
  EXPECT_EQ(batchA[3].body, chatText("[History 2026-03-04 05:01:40 UTC] [Global] Bravo: old 100"));
  EXPECT_EQ(batchA[502].body, chatText("[History 2026-03-04 05:09:59 UTC] [Global] Bravo: old 599"));
  auto [chatB, batchB] = chatAs(bravo);
  ASSERT_EQ(batchB.size(), 4u);
  const auto db = openWorld();
  ASSERT_TRUE(db);

  // Global: the sender's name, then the line with the channel, the sender and the metadata, to both.
  const std::string meta = chatMetadata();
  ASSERT_FALSE(chatA.send(65, globalIdentity + chatText(std::string("hello \x80\x81", 8)) + chatText(meta)));
  const std::string line =
      globalIdentity + chatWord(alpha) + chatText(std::string("hello \x80\x81", 8)) + chatText(meta);
  for (chatTestClient* to : {&chatA, &chatB}) {
    const chatTestFrame name = next(*to);
    EXPECT_EQ(name.type, 20);
    EXPECT_EQ(name.body, chatWord(alpha) + chatText("Alpha"));
    const chatTestFrame got = next(*to);
    EXPECT_EQ(got.type, 65);
    EXPECT_EQ(got.body, line);
  }
  // Stored for both, in UTF-8: the euro sign and the control U+0081.
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM chat_history WHERE channel = 'Global' AND sender_id = 5 AND "
                  "message = 'hello ' || char(8364, 129)"),
            2);

  // A tell: the mode string reaches Bravo byte for byte.
  const std::string mode = std::string(1, '\0') + meta;
  ASSERT_FALSE(chatA.send(30, chatWord(bravo) + chatText(std::string("psst\0", 5)) + chatText(mode)));
  EXPECT_EQ(next(chatB).body, chatWord(alpha) + chatText("Alpha"));
  const chatTestFrame tell = next(chatB);
  EXPECT_EQ(tell.type, 30);
  EXPECT_EQ(tell.body, chatWord(alpha) + chatText("psst") + chatText(mode));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM chat_history WHERE channel = 'tell' AND recipient = 'Bravo'"), 2);
  // Charlie is in the world but not in chat.
  ASSERT_FALSE(chatA.send(30, chatWord(charlie) + chatText("anyone?") + chatText(std::string(1, '\0'))));
  const chatTestFrame notOnline = next(chatA);
  EXPECT_EQ(notOnline.type, 36);
  EXPECT_EQ(notOnline.body, chatText("Player not online."));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM chat_history WHERE message = 'anyone?'"), 0);
  // A Team line for a team Alpha is not in goes nowhere, without an answer.
  ASSERT_FALSE(chatA.send(65, std::string("\x02\0\0\0\x04", 5) + chatText("team?") + chatText("")));
  nothingPending(chatA);
  nothingPending(chatB);

  // The longest text with its NUL passes; one byte more ends the connection.
  ASSERT_FALSE(chatA.send(65, globalIdentity + chatText(std::string(4096, 'w') + '\0') + chatText("")));
  (void)next(chatB);
  EXPECT_EQ(next(chatB).body, globalIdentity + chatWord(alpha) + chatText(std::string(4096, 'w')) + chatText(""));
  ASSERT_FALSE(chatA.send(65, globalIdentity + chatText(std::string(4097, 'w')) + chatText("")));
  EXPECT_TRUE(chatA.waitClosed());
  EXPECT_TRUE(server->waitForOutput(ended("invalid chat message"))) << server->output();

  // The next login replays the new lines in the client's 8-bit text.
  auto [again, replay] = chatAs(alpha);
  ASSERT_EQ(replay.size(), 3u + 500u + 1u);
  const std::regex stamp(R"(\[History \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC\] )");
  const auto replayed = [&](std::size_t fromEnd) {
    const std::string& body = replay[replay.size() - 1 - fromEnd].body;
    std::string text = body.substr(2);
    EXPECT_TRUE(std::regex_search(text, stamp, std::regex_constants::match_continuous)) << text;
    return text.substr(text.find("UTC] ") + 5);
  };
  EXPECT_EQ(replayed(3), std::string("[Global] Alpha: hello ") + "\x80\x81");
  EXPECT_EQ(replayed(2), "[tell] Alpha -> Bravo: psst");
  EXPECT_EQ(replayed(1), "[Global] Alpha: " + std::string(4096, 'w'));

  // A channel body of 65,532 bytes, and a tell without its mode byte, end the connection.
  ASSERT_FALSE(again.send(65, globalIdentity + chatText(std::string(65523, 'a')) + chatText("")));
  EXPECT_TRUE(again.waitClosed());
  EXPECT_TRUE(server->waitForOutput(ended("chat message exceeds delivery frame"))) << server->output();
  auto [third, ignored] = chatAs(alpha);
  ASSERT_FALSE(third.send(30, chatWord(bravo) + chatText("hi") + chatText("")));
  EXPECT_TRUE(third.waitClosed());
  EXPECT_TRUE(server->waitForOutput(ended("invalid chat tell mode"))) << server->output();
  nothingPending(chatB);
}

// A vicinity packet of the world port: the mode word of the kind, the count,
// the text, the kind and the metadata. Texts are chosen so that the packet
// needs no padding.
packetBytes chatVicinityFrame(std::uint32_t kind, const std::string& text, const std::string& metadata) {
  static constexpr std::uint32_t modes[] = {3, 2, 4, 3};
  const std::size_t n = 35 + text.size() + metadata.size();
  EXPECT_EQ(n % 4, 0u);
  return worldFrame(5, be32(modes[kind]) + std::string(8, '\0') + be32(static_cast<std::uint32_t>(n - 32)) +
                           chatShort(static_cast<std::uint16_t>(text.size())) + text + static_cast<char>(kind) +
                           metadata);
}

TEST_F(ChatMessagesE2E, VicinityLinesReachListenersInRangeWithChat) {
  const auto at = [](std::uint32_t playfield, float dx) {
    return std::vector<std::pair<std::string, sqlValue>>{
        {"playfield", playfield}, {"position_x", chatHomeX + dx}, {"position_y", chatHomeY}, {"position_z", chatHomeZ}};
  };
  // Alpha speaks without chat; Bravo stands 60 away, Charlie 1.6; Delta is elsewhere.
  seed({{alpha, at(950, 0)}, {bravo, at(950, 60)}, {charlie, at(950, 1.6f)}, {delta, at(705, 0)}});
  start();
  gameClient a = inWorld(alpha);
  gameClient b = inWorld(bravo);
  gameClient c = inWorld(charlie);
  gameClient d = inWorld(delta);
  auto [chatB, batchB] = chatAs(bravo);
  auto [chatC, batchC] = chatAs(charlie);
  auto [chatD, batchD] = chatAs(delta);

  // A whisper reaches nobody in chat: Charlie's first line below is the shout.
  ASSERT_FALSE(a.send(chatVicinityFrame(1, "psst!", "")));
  const std::string meta = std::string("\x01\x20\x20", 3) + chatText("a") + chatText("");
  ASSERT_FALSE(a.send(chatVicinityFrame(2, "HEY!HEY!!", meta)));
  const std::string shout =
      chatWord(alpha) + chatText("HEY!HEY!!") + chatShort(static_cast<std::uint16_t>(meta.size() + 1)) + '\x02' + meta;
  for (chatTestClient* to : {&chatB, &chatC}) {
    const chatTestFrame name = next(*to);
    EXPECT_EQ(name.type, 20);
    EXPECT_EQ(name.body, chatWord(alpha) + chatText("Alpha"));
    const chatTestFrame got = next(*to);
    EXPECT_EQ(got.type, 34);
    EXPECT_EQ(got.body, shout);
  }
  nothingPending(chatD);

  // Recorded for the speaker, who has no chat connection, and for each listener in chat.
  const auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM chat_history WHERE channel = 'whisper' AND owner = 5 AND playfield = 950 "
                  "AND message = 'psst!'"),
            1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM chat_history WHERE channel = 'whisper'"), 1);
  auto owners = db->queryValue<std::string>(
      "SELECT group_concat(owner) FROM (SELECT owner FROM chat_history WHERE channel = 'shout' ORDER BY owner)");
  ASSERT_TRUE(owners && *owners);
  EXPECT_EQ(**owners, "5,6,7");
}

std::string chatBuddyStatus(std::uint32_t id, std::uint32_t status, const std::string& metadata) {
  return chatWord(id) + chatWord(status) + chatText(metadata);
}

TEST_F(ChatMessagesE2E, BuddyPacketsCommandsAndPresence) {
  seed();
  start();
  gameClient a = inWorld(alpha);
  gameClient b = inWorld(bravo);
  gameClient c = inWorld(charlie);  // in the world without chat
  auto [chatA, batchA] = chatAs(alpha);
  auto [chatB, batchB] = chatAs(bravo);
  const auto db = openWorld();
  ASSERT_TRUE(db);
  const auto buddyRows = [&] {
    auto rows = db->queryValue<std::string>(
        "SELECT group_concat(buddy_id || ':' || hex(metadata), ' ') FROM (SELECT * FROM buddies WHERE player_id = 5 "
        "ORDER BY buddy_id)");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows && *rows ? **rows : std::string();
  };
  const auto expectAdded = [&](std::uint32_t id, std::uint32_t status, const std::string& metadata) {
    const chatTestFrame name = next(chatA);
    EXPECT_EQ(name.type, 20);
    EXPECT_EQ(name.body, chatWord(id) + chatText(chatNames.at(id)));
    const chatTestFrame added = next(chatA);
    EXPECT_EQ(added.type, 40);
    EXPECT_EQ(added.body, chatBuddyStatus(id, status, metadata));
  };

  // By packet: Bravo is in chat (status 1), Charlie only in the world (0).
  ASSERT_FALSE(chatA.send(40, chatWord(bravo) + chatText("\x07")));
  expectAdded(bravo, 1, "\x07");
  ASSERT_FALSE(chatA.send(40, chatWord(charlie) + chatText("")));
  expectAdded(charlie, 0, "");
  EXPECT_EQ(buddyRows(), "6:07 7:");
  // By command, in capitals and another letter case than stored: the byte 1.
  ASSERT_FALSE(chatA.send(120, chatCommandBody({"ADDBUDDY", "dELTA"})));
  expectAdded(delta, 0, "\x01");
  EXPECT_EQ(buddyRows(), "6:07 7: 8:01");

  // The usage, oneself and nobody are answered; the list stays.
  const auto expectSystem = [&](const std::vector<std::string>& words, const std::string& text) {
    ASSERT_FALSE(chatA.send(120, chatCommandBody(words)));
    const chatTestFrame f = next(chatA);
    EXPECT_EQ(f.type, 36);
    EXPECT_EQ(f.body, chatText(text));
  };
  expectSystem({"addbuddy"}, "Usage: /cc addbuddy <name> or /cc rembuddy <name|?>");
  expectSystem({"rembuddy", "Alpha"}, "You cannot add yourself to your friends list.");
  expectSystem({"addbuddy", "Nobody Here"}, "Player not found.");
  ASSERT_FALSE(chatA.send(120, chatCommandBody({"dance", "Bravo"})));
  nothingPending(chatA);

  // "rembuddy ?" removes the buddies stored with the byte 0, in id order.
  ASSERT_FALSE(chatA.send(40, chatWord(charlie) + chatText(std::string(1, '\0'))));
  expectAdded(charlie, 0, std::string(1, '\0'));
  ASSERT_FALSE(chatA.send(40, chatWord(bravo) + chatText(std::string(1, '\0'))));
  expectAdded(bravo, 1, std::string(1, '\0'));
  ASSERT_FALSE(chatA.send(120, chatCommandBody({"rembuddy", "?"})));
  for (std::uint32_t id : {bravo, charlie}) {
    const chatTestFrame removed = next(chatA);
    EXPECT_EQ(removed.type, 41);
    EXPECT_EQ(removed.body, chatWord(id));
  }
  EXPECT_EQ(buddyRows(), "8:01");

  // Watchers hear a player's chat connection end and start.
  ASSERT_FALSE(chatB.send(40, chatWord(alpha) + chatText("\x09")));
  ASSERT_EQ(next(chatB).type, 20);
  EXPECT_EQ(next(chatB).body, chatBuddyStatus(alpha, 1, "\x09"));
  chatA.socket().close();
  const chatTestFrame gone = next(chatB);
  EXPECT_EQ(gone.type, 40);
  EXPECT_EQ(gone.body, chatBuddyStatus(alpha, 0, "\x09"));
  auto [back, batchBack] = chatAs(alpha);
  // Its own list at login: Delta, with status 0.
  ASSERT_EQ(batchBack.size(), 6u);
  EXPECT_EQ(batchBack[3].body, chatWord(delta) + chatText("Delta"));
  EXPECT_EQ(batchBack[4].body, chatBuddyStatus(delta, 0, "\x01"));
  const chatTestFrame came = next(chatB);
  EXPECT_EQ(came.type, 40);
  EXPECT_EQ(came.body, chatBuddyStatus(alpha, 1, "\x09"));

  // Metadata one byte over the limit ends the connection.
  ASSERT_FALSE(back.send(40, chatWord(bravo) + chatText(std::string(65526, 'm'))));
  EXPECT_TRUE(back.waitClosed());
  EXPECT_TRUE(server->waitForOutput(ended("invalid buddy metadata"))) << server->output();
  EXPECT_EQ(buddyRows(), "8:01");
}

// One buddy change of a storm and the list it leaves.
struct chatBuddyChange {
  std::uint32_t buddy = 0;
  bool remove = false;
  std::string metadata;
};
using chatBuddyList = std::map<std::uint32_t, std::string>;

TEST_F(ChatMessagesE2E, EveryAnsweredBuddyChangeSurvivesAKill) {
  seed();
  const std::vector<std::uint32_t> talkers{alpha, bravo, charlie};
  std::map<std::uint32_t, chatBuddyList> lists;  // as stored after each round
  std::mt19937 rng(20261216);
  std::size_t answeredChanges = 0;
  for (int round = 0; round < 3; ++round) {
    start();
    ASSERT_TRUE(server);
    std::vector<gameClient> worlds;
    std::map<std::uint32_t, chatTestClient> chats;
    for (const std::uint32_t id : talkers) {
      worlds.push_back(inWorld(id));
      auto [chat, batch] = chatAs(id);
      chats.emplace(id, std::move(chat));
    }
    // Notices of the logins before the storm (the lists of earlier rounds).
    for (auto& [id, chat] : chats) {
      ASSERT_FALSE(chat.send(100, "before"));
      for (auto f = chat.readFrame(20s); f && f->type != 100; f = chat.readFrame(20s)) {
        ASSERT_NE(f->type, 0xFFFF);
      }
    }
    // Each talker sends 300 changes at once; each is answered by a 40 or a 41.
    std::map<std::uint32_t, std::vector<chatBuddyChange>> storms;
    for (const std::uint32_t id : talkers) {
      std::string wire;
      for (int i = 0; i < 300; ++i) {
        chatBuddyChange change;
        do change.buddy = alpha + static_cast<std::uint32_t>(rng() % 4);
        while (change.buddy == id);
        change.remove = rng() % 3 == 0;
        if (change.remove) {
          wire += chatFrameBytes(41, chatWord(change.buddy));
        } else {
          change.metadata = std::string(rng() % 3, static_cast<char>('a' + rng() % 3));
          wire += chatFrameBytes(40, chatWord(change.buddy) + chatText(change.metadata));
        }
        storms[id].push_back(change);
      }
      ASSERT_FALSE(chats.at(id).sendRaw(wire));
    }
    // The kill comes once Alpha has some answers.
    std::map<std::uint32_t, std::size_t> answered;
    const auto answer = [&](std::uint32_t id) {
      auto f = chats.at(id).readFrame(20s);
      if (!f || f->type == 0xFFFF) return false;
      if (f->type == 40 || f->type == 41) ++answered[id];
      return true;
    };
    const std::size_t killAfter = 20 + rng() % 200;
    while (answered[alpha] < killAfter && answer(alpha)) {
    }
    server->sendSignal(SIGKILL);
    for (const std::uint32_t id : talkers) {
      while (answer(id)) {
      }
    }
    const auto stopped = server->wait(30s);
    ASSERT_TRUE(stopped && stopped->signal) << server->output();
    server.reset();
    login.reset();

    // Each list is what some prefix of its storm left, at least as long as what was answered.
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const std::uint32_t id : talkers) {
      chatBuddyList stored;
      ASSERT_FALSE(db->forEach(
          "SELECT buddy_id, metadata FROM buddies WHERE player_id = ?",
          [&](const statement& row) -> error {
            std::int64_t buddy = 0;
            blob metadata;
            if (error e = row.scan(buddy, metadata)) return e;
            stored[static_cast<std::uint32_t>(buddy)] = std::string(metadata.begin(), metadata.end());
            return {};
          },
          id));
      chatBuddyList list = lists[id];
      bool matched = answered[id] == 0 && list == stored;
      for (std::size_t i = 0; i < storms[id].size() && !matched; ++i) {
        const chatBuddyChange& change = storms[id][i];
        if (change.remove) {
          list.erase(change.buddy);
        } else {
          list[change.buddy] = change.metadata;
        }
        matched = i + 1 >= answered[id] && list == stored;
      }
      EXPECT_TRUE(matched) << "talker " << id << " round " << round << ": " << answered[id] << " answered";
      lists[id] = stored;
      answeredChanges += answered[id];
    }
    ASSERT_FALSE(db->close());
  }
  EXPECT_GT(answeredChanges, 60u);

  // After a restart each login lists what is stored, in id order, with the
  // stored metadata; the talkers that logged in before show as connected.
  start();
  std::vector<gameClient> worlds;
  std::vector<chatTestClient> chats;
  for (const std::uint32_t id : talkers) {
    worlds.push_back(inWorld(id));
    auto [chat, batch] = chatAs(id);
    chats.push_back(std::move(chat));
    std::vector<std::string> want, got;
    for (const auto& [buddy, metadata] : lists[id]) {
      want.push_back(chatWord(buddy) + chatText(chatNames.at(buddy)));
      want.push_back(chatBuddyStatus(buddy, buddy < id ? 1 : 0, metadata));
    }
    for (std::size_t i = 3; i + 1 < batch.size(); ++i) got.push_back(batch[i].body);
    EXPECT_EQ(got, want) << id;
  }
}

}  // namespace
}  // namespace qv::testing
