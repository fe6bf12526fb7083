// Vicinity chat on the world side: who hears a line.
#include "chat_rules/vicinity.hpp"

#include "world/zone_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

// Checks who is given a vicinity line and which lines are dropped, by calling prepareVicinity on a
// zone held in memory. The fixture's speaker registers a character and its client under one id,
// and the tests vary position, playfield and readiness. The byte helpers build the metadata, which
// has to come out of the delivery unchanged; text puts a two-byte length, high byte first, before
// the characters.
bytes text(std::string_view s) {
  bytes b{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The size must be at least 1, since the tag overwrites the first filler byte.
bytes block(std::uint8_t tag, std::size_t size) {
  bytes b(size, 0x55);
  b[0] = tag;
  return b;
}

struct Vicinity : ::testing::Test {
  server zone;

  // Character and client must share the id, because range is a matter of the character and
  // readiness of the client. A second call with the same id replaces both entries.
  std::shared_ptr<worldClient> speaker(std::uint32_t id, std::uint32_t playfield, vec3 at, bool ready = true) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "p" + std::to_string(id);
    c->playfield = playfield;
    c->position = at;
    zone.characters[id] = c;
    auto client = std::make_shared<worldClient>();
    client->id = id;
    client->ready = ready;
    zone.clients[id] = client;
    return client;
  }
};

TEST_F(Vicinity, ListenersAreTheReadyClientsInRangeOfTheKind) {
  auto a = speaker(1, 950, {0, 0, 0});
  speaker(2, 950, {1.5f, 0, 0});      // whisper range exactly
  speaker(3, 950, {0, 10, 0});        // say range, straight up
  // About 59.8 away (the root of 59² + 10²), so the shout row alone lists it.
  speaker(4, 950, {59, 0, 10});       // within shouting
  speaker(5, 951, {0, 0, 0});         // another playfield
  speaker(6, 950, {1, 0, 0}, false);  // not ready
  const bytes metadata = cat({block(1, 3), text("a"), text("b")});
  const struct {
    std::uint32_t kind;
    std::vector<std::uint32_t> listeners;
    const char* channel;
  } rows[] = {{0, {1, 2, 3}, "say"}, {1, {1, 2}, "whisper"}, {2, {1, 2, 3, 4}, "shout"}, {3, {1, 2, 3}, "emote"}};
  for (const auto& r : rows) {
    auto prepared = prepareVicinity(zone, a, r.kind, std::string("hello") + '\0', metadata);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->delivery) << r.kind;
    // Compared as an ordered list: ids ascending, with the speaker among its own listeners.
    EXPECT_EQ(prepared->delivery->recipients, r.listeners) << r.kind;
    EXPECT_EQ(prepared->delivery->entry.Channel, r.channel);
    EXPECT_EQ(prepared->delivery->entry.Message, "hello");  // the trailing zero dropped
    EXPECT_EQ(prepared->delivery->entry.Sender, "p1");
    EXPECT_EQ(prepared->delivery->entry.Playfield, 950u);
    EXPECT_EQ(prepared->delivery->metadata, metadata);
  }
}

TEST_F(Vicinity, LinesThatBreakARuleAreDroppedWithoutAnError) {
  auto a = speaker(1, 950, {0, 0, 0});
  auto notReady = speaker(2, 950, {0, 0, 0}, false);
  // Same id and ready, but another object than the one in zone.clients, so the id alone must not
  // be enough to speak.
  auto stranger = std::make_shared<worldClient>();
  stranger->id = 1;  // not the zone's current client for 1
  stranger->ready = true;
  const std::string limit(vicinityTextLimit, 'x');
  // A text of exactly the limit passes, and a trailing zero does not count towards it.
  EXPECT_TRUE(prepareVicinity(zone, a, 0, limit, {})->delivery);
  EXPECT_TRUE(prepareVicinity(zone, a, 0, limit + '\0', {})->delivery);
  const struct {
    const char* what;
    std::shared_ptr<worldClient> client;
    std::uint32_t kind;
    std::string text;
  } rows[] = {
      {"kind 4", a, 4, "hi"},
      {"empty line", a, 0, ""},
      {"only a zero", a, 0, std::string(1, '\0')},
      {"too long", a, 0, limit + 'x'},
      {"zero inside", a, 0, std::string("a\0b", 3)},
      {"not ready", notReady, 0, "hi"},
      {"not the current client", stranger, 0, "hi"},
  };
  for (const auto& r : rows) {
    auto prepared = prepareVicinity(zone, r.client, r.kind, r.text, {});
    // A dropped line still gives a result, only one without a delivery; that keeps it apart from
    // an error.
    ASSERT_TRUE(prepared) << r.what;
    EXPECT_FALSE(prepared->delivery) << r.what;
  }
}

TEST_F(Vicinity, TheCommandHandsOverNothingWithoutAChatTask) {
  auto a = speaker(1, 950, {0, 0, 0});
  // The line itself would pass the rules (kind 0, ready speaker, plain text), so the empty runtime
  // and delivery come from the zone, which was given no chat task.
  zoneVicinity command(a, 0, "hello", {});
  EXPECT_FALSE(prepareVicinityCommand(zone, command));
  EXPECT_FALSE(command.runtime);
  EXPECT_FALSE(command.delivery);
}

}  // namespace
}  // namespace qv
