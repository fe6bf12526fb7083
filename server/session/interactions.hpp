#pragma once
// The end of a client's open interactions when its session changes: the one
// way the join, the leave, a death, a player's deletion and a mission
// retirement end them. Each interaction is ended by its owner's end function
// (the owners are named on `worldClient`); this only decides which end for
// which reason. Zone task only.
#include "world/state.hpp"

namespace qv {

// Why a client's open interactions end.
enum class interactionEnd {
  joined,            // a new connection of the character takes the zone
  left,              // the connection leaves the zone or is taken over
  died,              // the character died
  deleted,           // a player's deletion touched the client's trade
  inviterDeleted,    // a player's deletion removed the inviter of the client's team invitation
  retiredFromShop,   // a mission retirement took an item the shop offer held
  retiredFromTrade,  // a mission retirement took an item of the trade, or a side's world
};

// Ends what `why` ends of the client's open interactions:
// - joined: the loot window, the shop and the bank, without a word (a new
//   connection of the character starts with none open);
// - left: the trade, cancelled (offered items put back);
// - died: the trade, cancelled, then the reclaim window, the bank and the
//   backpack windows;
// - deleted: the trade, cut from both clients without a write or a message;
// - inviterDeleted: the team invitation, without a word (nobody is left to
//   answer, and while it is pending every other invitation is dropped);
// - retiredFromShop: the shop; retiredFromTrade: the trade, cut from both
//   clients (the retirement's write already put the offered items back).
void endInteractions(server& zone, worldClient& client, interactionEnd why);

}  // namespace qv
