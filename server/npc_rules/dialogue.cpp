/*
 * Carries the talk between a player and an NPC, from the incoming message to the text, choices or
 * end sent back. The client's one `dialogue` record is the shared state: it names the NPC and
 * keeps the choices last offered, and a choice message is an index into them. Opening a talk with
 * another NPC ends the former one, and a reply without choices ends the talk. Arrival hall
 * representatives answer from the table here, other NPCs from their script.
 */
#include "npc_rules/dialogue.hpp"

#include "movement/integration.hpp"
#include "npc_rules/handlers.hpp"
#include "npc_rules/npc_packets.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "session/arrival_hall.hpp"
#include "world/output.hpp"

#include <array>

namespace qv {

namespace {

constexpr std::uint16_t dialogueMark = 2;
constexpr std::size_t openLength = 34;
// The choice index is the last field read, at bytes 26 to 29, so a choice message needs at least
// 30 bytes.
constexpr std::size_t choiceLength = 30;
constexpr std::size_t closeLength = 34;
// Compared with the squared distance, so no root is needed: an offset of (6, 0, 8) gives 36 + 64 =
// 100 and is still in reach.
constexpr float reachSquared = 100;
constexpr std::string_view departTopic = "depart";

const error& shortDialogue() {
  static const error e("short NPC dialogue message");
  return e;
}

// `group` leads from an NPC to its side and `side` leads back to the texts, so both must be unique
// in the table.
struct hallRepresentative {
  std::string_view group;
  std::uint16_t side;
  std::string_view greeting;
  std::string_view depart;
};
constexpr std::array<hallRepresentative, 3> representatives{{
    {"4604/district/0/fixed/1", 0,
     "You can remain neutral. If you are ready, I can send you to the Neutral Training ground with your starting map.",
     "Remain neutral and enter the training ground."},
    {"4604/district/0/fixed/0", 1,
     "You can join the Clans. If you are ready, I can send you to the Clan Training ground with your starting map "
     "and Clan equipment.",
     "Join the Clans and enter the training ground."},
    {"4604/district/0/fixed/19", 2,
     "You can join Syndicate. If you are ready, I can send you to the Syndicate Training ground with your starting "
     "map and Syndicate equipment.",
     "Join Syndicate and enter the training ground."},
}};

// A zero word, the length in bytes, then the text without a terminator: "Hi" takes 4 + 4 + 2 = 10
// bytes.
std::vector<std::uint8_t> textPayload(std::string_view text) {
  packetWriter w(8 + text.size());
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(text.size()));
  w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return w.take();
}

// Only the texts are sent. The topic IDs stay on the server, and the client answers with a
// position in this list, so the order must match the stored choices.
std::vector<std::uint8_t> choicesPayload(const std::vector<DialogueChoice>& choices) {
  packetWriter w(64);
  w.u32(static_cast<std::uint32_t>(choices.size()));
  for (const DialogueChoice& choice : choices) {
    w.u32(static_cast<std::uint32_t>(choice.Text.size()));
    w.bytes({reinterpret_cast<const std::uint8_t*>(choice.Text.data()), choice.Text.size()});
  }
  return w.take();
}

// The second word stays zero, as the vector starts out zeroed.
std::vector<std::uint8_t> twoWords(std::uint32_t first) {
  std::vector<std::uint8_t> payload(8);
  putU32(payload, 0, first);
  return payload;
}

std::vector<std::uint8_t> endPacket(std::uint32_t player, std::uint32_t npc) {
  return npcDialoguePacket(dialogueEndMessage, player, npc, twoWords(5));
}

// The NPC when the player can talk to it now: both in the zone, the NPC an
// NPC the ready client sees on its playfield, within 10 m of where the
// player stands now.
const character* inReach(const server& zone, const worldClient& client, std::uint32_t npc, wallTime now) {
  const auto own = zone.characters.find(client.id);
  const auto other = zone.characters.find(npc);
  if (own == zone.characters.end() || !own->second || other == zone.characters.end() || !other->second) return nullptr;
  const character& player = *own->second;
  const character& n = *other->second;
  if (!n.npc || !client.ready || client.loading || !client.npcs.contains(npc) || n.playfield != player.playfield) {
    return nullptr;
  }
  vec3 at = player.position;
  // The stored position may lag behind a player on the move, so a copy is advanced to `now` and
  // measured; the zone's character is left alone. A player with a follow target is measured at the
  // stored position.
  if (player.followTarget == 0) {
    character copy = player;
    advanceMovement(movementTablesOf(zone), copy, now);
    at = copy.position;
  }
  double squared = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const double d = double(at[i]) - double(n.position[i]);
    squared += d * d;
  }
  return squared <= reachSquared ? &n : nullptr;
}

}  // namespace

std::optional<std::uint16_t> arrivalHallSide(std::string_view groupID) {
  for (const hallRepresentative& r : representatives) {
    if (r.group == groupID) return r.side;
  }
  return std::nullopt;
}

Dialogue arrivalHallDialogue(std::uint16_t side, std::string_view topic) {
  const hallRepresentative* r = nullptr;
  for (const hallRepresentative& each : representatives) {
    if (each.side == side) r = &each;
  }
  if (!r) return {};
  if (topic.empty()) {
    return {std::string(r->greeting),
            {{std::string(departTopic), std::string(r->depart)},
             {std::string(dialogueGoodbye), "I want to look around first."}}};
  }
  if (topic == dialogueGoodbye) return {"You can speak to the other representatives before deciding.", {}};
  // "depart" ends up here as well; its answer comes from leaveArrivalHall in the handler, which
  // replaces this empty reply.
  return {};
}

std::vector<std::uint8_t> npcDialoguePacket(std::uint32_t type, std::uint32_t player, std::uint32_t npc,
                                            std::span<const std::uint8_t> body) {
  packetWriter w(10 + body.size());
  w.u16(dialogueMark);
  w.u32(characterIdentity);
  w.u32(npc);
  w.bytes(body);
  return messagePacket(type, characterIdentity, player, w.written());
}

error handleNPCDialogue(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message) {
  if (message.size() < 4) return shortDialogue();
  const std::uint32_t type = getU32(message, 0);
  const std::size_t minimum = type == dialogueChoiceMessage ? choiceLength
                              : type == dialogueOpenMessage ? openLength
                                                            : closeLength;
  if (message.size() < minimum) return shortDialogue();
  // A message of another shape is ignored without an error, unlike one that is too short.
  if (getU16(message, 16) != dialogueMark || getU32(message, 18) != characterIdentity) return {};
  const std::uint32_t npc = getU32(message, 22);
  worldClient& c = *client;
  const bool talking = c.dialogue && c.dialogue->npc == npc;

  if (type == dialogueEndMessage) {
    if (talking) c.dialogue.reset();
    return {};
  }
  const bool open = type == dialogueOpenMessage;
  // A choice counts only within a conversation already open with this same NPC.
  if (!open && !talking) return {};

  const wallTime now = zone.clock->wallNow();
  const character* n = inReach(zone, c, npc, now);
  const std::optional<std::uint16_t> hallSide = n ? arrivalHallSide(n->npcDefinitionID) : std::nullopt;
  const NPCScript* script = n && !hallSide ? npcScript(n->npcDefinitionID) : nullptr;
  // False also when the NPC is out of reach, since `n` is then null and neither source is looked
  // up. Past the check below, `n` can therefore be used without another test.
  bool scripted = hallSide || script;
  std::string topic;
  if (scripted && !open) {
    const std::uint32_t index = getU32(message, 26);
    // The index is valid only for the choices as offered, so the NPC must still be of the group
    // that offered them. With two choices, 0 and 1 pass and 2 ends the conversation.
    if (c.dialogue->groupID != n->npcDefinitionID || index >= c.dialogue->choices.size()) {
      scripted = false;
    } else {
      topic = c.dialogue->choices[index].ID;
    }
  }
  if (!scripted) {
    if (!talking) return {};
    c.dialogue.reset();
    return send(c, endPacket(c.id, npc), now);
  }
  // Opening again with the same NPC is ignored, which keeps the choices already on offer.
  if (open && talking) return {};

  Dialogue reply = hallSide ? arrivalHallDialogue(*hallSide, topic) : script->Talk(topic);
  if (hallSide && topic == departTopic) {
    auto refusal = leaveArrivalHall(zone, client, npc, *hallSide);
    if (!refusal) return refusal.error();
    // An empty refusal ends the handling with no reply. A text becomes a reply without choices, so
    // it is shown and the conversation is closed.
    if (refusal->empty()) return {};
    reply = Dialogue{std::move(*refusal), {}};
  }

  gameMessages out;
  if (open) {
    // The former NPC's end goes out ahead of the new opening, because the client record holds one
    // conversation at a time.
    if (c.dialogue && c.dialogue->npc != npc) out.push_back(endPacket(c.id, c.dialogue->npc));
    out.push_back(npcDialoguePacket(dialogueOpenMessage, c.id, npc, twoWords(1)));
  }
  if (!reply.Text.empty()) {
    const std::string text = (open ? "" : "\n") + reply.Text + "\n";
    out.push_back(npcDialoguePacket(dialogueTextMessage, c.id, npc, textPayload(text)));
  }
  c.dialogue.reset();
  if (!reply.Choices.empty()) {
    // The packet is built before the choices are moved into the record; the other way round it
    // would list none.
    out.push_back(npcDialoguePacket(dialogueChoicesMessage, c.id, npc, choicesPayload(reply.Choices)));
    c.dialogue = box<npcDialogue>::of(npcDialogue{npc, n->npcDefinitionID, std::move(reply.Choices)});
  } else {
    out.push_back(endPacket(c.id, npc));
  }
  for (const auto& packet : out) {
    if (error err = send(c, packet, now)) return err;
  }
  return {};
}

void endDialogue(const std::shared_ptr<worldClient>& client, combatOutbox& outbox) {
  if (!client->dialogue) return;
  // Queued before the reset, since the packet takes the NPC's id from the record.
  queuePacket(outbox, client, sharePacket(endPacket(client->id, client->dialogue->npc)));
  client->dialogue.reset();
}

}  // namespace qv
