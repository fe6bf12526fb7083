#pragma once
// Putting on, taking off and swapping equipment takes the items' equip
// delays: an accepted request becomes the client's one pending move, which
// the zone's 250 ms step (`advanceEquipment`, item_ticks.hpp) checks again,
// saves and shows. While a move is pending other item requests are refused
// or ignored. Zone task only.
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstddef>
#include <cstdint>

namespace qv {

// A pending equipment move (`equipment` of `worldClient`).
struct equipmentMove {
  std::uint32_t itemID = 0;
  // The slot the item had: 1 to 93 of `Items`, or a backpack reference
  // (handle × 65536 + slot) for an item taken from a backpack.
  std::uint32_t source = 0;
  std::uint32_t destination = 0;    // the slot of `Items` it goes to
  std::uint32_t requestedSlot = 0;  // what the client asked for (111: the first free slot); echoed back
  std::uint32_t replacedID = 0;     // the item that held `destination` and takes `source`; 0 when free
  std::uint32_t sourceBag = 0;      // the container it comes from; 0 for the player's own slots
  wallTime readyAt{};
};

// Starts moving the item at `index` of the character's `Items` to
// `requested` (111 takes a worn item to the first free inventory slot). A
// move the rules refuse now is answered with the correction messages of the
// source slot; an accepted one waits, unanswered, for its delay. Only a
// failed send is an error. The caller has checked that none is pending.
error beginEquipment(server& zone, worldClient& client, std::size_t index, std::uint32_t requested);

}  // namespace qv
