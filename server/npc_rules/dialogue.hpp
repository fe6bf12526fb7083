#pragma once
// NPC dialogue: a player talks to a scripted NPC standing near it; the NPC
// answers each topic with a text and the choices that lead on. The three
// arrival hall representatives have a script of their own whose "depart"
// sends the player into the game. Zone task only.
#include "gamedata/npc_scripts.hpp"
#include "protocol/message_types.hpp"
#include "world/combat_outbox.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The open conversation of one connection (`dialogue` of `worldClient`).
struct npcDialogue {
  std::uint32_t npc = 0;
  std::string groupID;                  // the NPC's group when the choices were offered
  std::vector<DialogueChoice> choices;  // as last offered
};

// The side an arrival hall representative stands for, by its group; none
// for any other group.
std::optional<std::uint16_t> arrivalHallSide(std::string_view groupID);

// The representatives' own script for side `side` (0 neutral, 1 Clans,
// 2 Syndicate).
Dialogue arrivalHallDialogue(std::uint16_t side, std::string_view topic);

// Ends the client's open conversation, if it has one, queuing the dialogue's
// end message for its NPC (the end function of `worldClient::dialogue`).
void endDialogue(const std::shared_ptr<worldClient>& client, combatOutbox& outbox);

}  // namespace qv
