/*
 * Answers a player's use of an information terminal with a text kept in an item template.
 * useInformation looks up the terminal by the message's target, gets the text through
 * informationText and checks playfield and distance. The use reply goes out first, and the text
 * follows only when the use was accepted.
 */
#include "session/information.hpp"

#include "gamedata/load.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/use_message.hpp"
#include "items/item_templates.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <array>

namespace qv {

namespace {
constexpr std::uint32_t informationFlags = 0x80023203;
constexpr std::uint32_t informationCan = 8;
// The display function's second argument: twenty zero bytes.
constexpr std::string_view informationPadding = "0000000000000000000000000000000000000000";
// The square of 5 units, so the distance needs no square root.
constexpr float informationReachSquared = 25;

// A list that is absent and one that is present but empty count as the same.
template <typename T>
bool absentOrEmpty(const std::optional<std::vector<T>>& v) {
  return !v || v->empty();
}

}  // namespace

// Accepts a single exact template shape; anything else gives an empty string, which useInformation
// turns into a refused use.
std::string informationText(const gameContent& content, std::uint32_t templateID) {
  const Item* record = content.item(templateID);
  if (!record || record->RecordType != itemRecordType || record->Undecoded || record->Kind() != plainItemIdentity ||
      record->Quality != 1u)
    return {};
  if (static_cast<std::uint32_t>(recordStat(record, 0)) != informationFlags ||
      static_cast<std::uint32_t>(recordStat(record, 30)) != informationCan || record->Sections.size() != 1)
    return {};
  const ItemSection& section = record->Sections.front();
  // Exactly one function must be present, which makes the front() below valid.
  if (section.Type != 2 || section.Subtype != 0 || !absentOrEmpty(section.Entries) || !absentOrEmpty(section.Stats) ||
      !absentOrEmpty(section.Actions) || !section.Functions || section.Functions->size() != 1)
    return {};
  const ItemFunction& f = section.Functions->front();
  if (f.ID != textFunction || f.HeaderWords != std::array<std::uint32_t, 2>{0, 4} || !f.Requirements.empty() ||
      f.TickCount != 1 || f.TickInterval != 0 || f.Target != 2 || f.ArgumentHeader != 9 || f.Arguments.size() != 2)
    return {};
  const ItemArgument& text = f.Arguments[0];
  const ItemArgument& padding = f.Arguments[1];
  if (!text.String || text.String->empty() || !padding.BytesHex || *padding.BytesHex != informationPadding) return {};
  return *text.String;
}

error useInformation(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  const auto self = zone.characters.find(client->id);
  // Without a character nothing is sent, not even a refusal.
  if (self == zone.characters.end() || !self->second) return {};
  const character& c = *self->second;
  const gameContent& content = gameTables(zone);
  const auto terminal = content.InformationTerminals.find(useTarget(message));
  // A target that isn't a known terminal gets a refused reply.
  if (terminal == content.InformationTerminals.end()) return sendUseReply(zone, *client, message, false);
  const std::string text = informationText(content, terminal->second.Template);
  bool shown = client->target && c.playfield == terminal->second.Playfield && !text.empty();
  // The position is predicted only once the other conditions hold.
  if (shown) {
    const vec3 at = predictedPosition(movementTablesOf(zone), c, zone.clock->wallNow());
    const vec3& place = terminal->second.Position;
    const float dx = at[0] - place[0], dy = at[1] - place[1], dz = at[2] - place[2];
    // Height counts here and the limit is inclusive: offsets 3, 0, 4 give 25 and pass, while 3, 1,
    // 4 give 26 and fail.
    shown = dx * dx + dy * dy + dz * dz <= informationReachSquared;
  }
  // Sent for refusals as well; if sending fails, the text is not tried.
  if (error err = sendUseReply(zone, *client, message, shown)) return err;
  if (!shown) return {};
  return send(*client, feedbackPacket(c.id, text), zone.clock->wallNow());
}

}  // namespace qv
