#pragma once
// Built-in NPC outfits. Most human NPC groups carry no authored look in the
// zone files; while the zone files load, a matching group without one gets
// either a list of worn items (kept in NPCOutfits by group id) or a helmet and
// weapon look written into its Visual.
#include "gamedata/types.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

// One worn item: an item template and the equipment slot it is worn in.
struct NPCOutfitItem {
  std::uint32_t Template = 0;
  std::uint32_t Slot = 0;
  friend bool operator==(const NPCOutfitItem&, const NPCOutfitItem&) = default;
};

// An outfit list. The lists are built-in constants; every row that names one
// shares it instead of holding a copy.
using NPCOutfitList = std::span<const NPCOutfitItem>;

// NPC group id to worn items. A group without a row, or with an empty row,
// wears nothing.
using npcOutfitTable = std::unordered_map<std::string, NPCOutfitList>;

// The four built-in outfit lists.
NPCOutfitList npcOutfitA();
NPCOutfitList npcOutfitB();
NPCOutfitList npcOutfitC();
NPCOutfitList npcOutfitD();

// A template code whose groups of one species wear an outfit list.
struct npcTemplateOutfit {
  std::uint32_t Monster = 0;
  NPCOutfitList Items;
};

// A template code whose groups of one species get a helmet (and weapon) look.
struct npcHelmetOutfit {
  std::uint32_t Monster = 0;
  std::uint32_t Helmet = 0;  // helmet mesh
  std::uint32_t Weapon = 0;  // weapon mesh, 0 for none
};

// The 27 built-in rows of NPCOutfits; a content table starts from a copy and
// the zone files add to it.
const npcOutfitTable& builtInNPCOutfits();
const std::map<std::string, npcTemplateOutfit, std::less<>>& npcTemplateOutfits();
const std::map<std::string, npcHelmetOutfit, std::less<>>& npcHelmetOutfits();

// Every distinct item template that the built-in outfit lists name, ascending.
std::vector<std::uint32_t> npcOutfitTemplates();

// Gives a group its built-in outfit (called once per group while the zone
// files load, right after the group is indexed): nothing for a group with an
// authored look or an existing row; otherwise the outfit of its template code
// and species, or the helmet look of its template code and species (whose head
// mesh is stat 64 of the species' monster record).
void applyNPCOutfit(npcOutfitTable& outfits, const std::unordered_map<std::uint32_t, const Monster*>& monsters,
                    NPCGroup& group);

}  // namespace qv
