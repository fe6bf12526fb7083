/*
 * Turns a character's look into mesh and texture ids and finds where a side's new character
 * starts. The look functions expect fields already unpacked from the appearance word and, for
 * assets, already resolved. startingPosition builds on trainingPlayfield, the zone links and the
 * terrain, and fails when one of the links it needs is absent.
 */
#include "session/appearance.hpp"

namespace qv {

error validate(const appearanceFields& a) {
  // Race, Fatness, Sex and Side have two bits each, Breed three and Head five, which together fill
  // the 16-bit word.
  if (a.Race > 3 || a.Fatness > 3 || a.Breed > 7 || a.Sex > 3 || a.Side > 3 || a.Head >= 32) {
    return error("appearance fields exceed their client bit ranges");
  }
  return {};
}

appearanceAssetIDs appearanceAssets(const PlayerAppearanceData& table, const appearanceFields& resolved,
                                    std::uint32_t headMesh) {
  appearanceAssetIDs out;
  out.headMesh = headMesh;
  if (out.headMesh == 0) {
    for (const auto& h : table.Heads) {
      if (h.Breed == resolved.Breed && h.Sex == resolved.Sex && h.Race == resolved.Race) {
        out.headMesh = h.Mesh;
        break;
      }
    }
  }
  // Only the first body of the matching breed and sex is consulted; if it has no entry for the
  // race, the textures stay 0.
  for (const auto& b : table.Bodies) {
    if (b.Breed == resolved.Breed && b.Sex == resolved.Sex) {
      if (const auto t = b.Textures.find(resolved.Race); t != b.Textures.end()) out.textures = t->second;
      break;
    }
  }
  return out;
}

std::uint32_t trainingPlayfield(std::uint16_t side) {
  switch (side) {
    case 0:
      return 954;
    case 1:
      return 952;
    case 2:
      return 950;
    default:
      return 0;
  }
}

result<startingSpot> startingPosition(const zoneLinkTable& links, const terrainMap& terrain, std::uint16_t side) {
  const std::uint32_t playfield = trainingPlayfield(side);
  if (playfield == 0) return std::unexpected(errorf("side {} has no training ground", side));
  const auto& doors = linksOf(links, targetLinkSet, playfield).Doors;
  if (doors.empty()) return std::unexpected(errorf("training ground {} has no doors", playfield));
  const zoneDoor& d = doors.front();
  const auto& p = d.Position;
  const auto& q = d.Rotation;
  startingSpot s;
  s.playfield = playfield;
  s.rotation = q;
  // The bracketed terms are the x and z parts of the door's forward axis, taken from its rotation.
  // With rotation (0, 0, 0, 1) the spot moves by (0, +2.5); with a half turn, (0, 1, 0, 0), by (0,
  // -2.5).
  s.position[0] = p[0] + 2.5f * (2 * (q[0] * q[2] + q[3] * q[1]));
  s.position[2] = p[2] + 2.5f * (1 - 2 * (q[0] * q[0] + q[1] * q[1]));
  float ground = 0;  // no grid, or outside it: elevation's "0 and not found"
  if (const auto t = terrain.find(playfield); t != terrain.end())
    ground = t->second.elevation(s.position[0], s.position[2]).value_or(0);
  s.position[1] = ground + 0.75f;
  // The lowest playfield, then the lowest door, among the doors leading to D.
  if (const auto set = links.find(targetLinkSet); set != links.end()) {
    for (const auto& [from, l] : set->second) {
      bool found = false;
      for (const auto& door : l.Doors) {
        // The !found test admits a playfield's first match whatever its number; later ones must be
        // lower, so matching doors 7 and 3 give 3.
        if (door.Destination == playfield && door.DestinationDoor == d.ID && (!found || door.ID < s.returnDoor.door)) {
          s.returnDoor = {from, door.ID};
          found = true;
        }
      }
      if (found) return s;
    }
  }
  return std::unexpected(error("training ground has no backyard entrance"));
}

}  // namespace qv
