/*
 * Rebuilds outgoing game messages in the later layout and maps the inventory slots of incoming
 * ones back. targetPacket checks the frame, writes the shortened header and hands the body to
 * laterBody. That either calls the function that writes the new form of the type, or copies the
 * body through bodyEdit and patches slot numbers in the copy. Readers hold on to a failure, so
 * several fields are read before one test, and targetPacket turns the error into a failed result.
 * Length and padding come last, once the new size is known. decodeInventory1491 works separately,
 * in place, at fixed offsets.
 */
#include "protocol/later_layout.hpp"

#include "protocol/bytes.hpp"
#include "protocol/identity_types.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/message_types.hpp"
#include "protocol/movement_records.hpp"
#include "protocol/packet_reader.hpp"

#include <algorithm>
#include <chrono>

namespace qv {
namespace {

constexpr std::size_t classicHeaderSize = 36;  // frame header, zero word, message header
constexpr std::size_t laterHeaderSize = 29;    // the same without the zero word and three bytes of the last
constexpr std::uint16_t gameMessagePacket = 10;

constexpr std::uint32_t inventoryContainer = 104;
constexpr std::uint32_t slotShift = 16;
constexpr std::uint32_t listUnit = 1009;  // list counts are (n + 1) × 1009

bool inClassicInventory(std::uint32_t slot) { return slot >= 64 && slot <= 93; }

// The classic body copied into the later packet, with word patches that
// read through a bounds-checked reader of the classic body.
class bodyEdit {
 public:
  // base_ is taken before the body is copied, so it marks where the copy starts. Behind the
  // 29-byte later header, body word 5 lies at 29 + 20 = 49 of the packet.
  bodyEdit(std::span<const std::uint8_t> body, packetWriter& out) : r_(body), out_(out), base_(out.size()) {
    out.bytes(body);
  }
  std::uint32_t word(std::size_t k) {
    r_.seek(4 * k, "body word");
    return r_.u32("body word");
  }
  std::uint8_t byte(std::size_t k) {
    r_.seek(k, "body byte");
    return r_.u8("body byte");
  }
  // Word k less 16 (as the classic builders write only inventory slots there).
  void shiftWord(std::size_t k) {
    // The value comes from the classic body, not from the copy. A failed read leaves the copy as
    // it is and the error waiting in err(). Slot 64 becomes 48.
    const std::uint32_t v = word(k);
    if (r_.ok()) out_.patchU32(base_ + 4 * k, v - slotShift);
  }
  // Bytes 24 and 25 as a (container, slot) pair: an inventory slot moves down.
  void byteRule() {
    const std::uint8_t container = byte(24);
    const std::uint8_t slot = byte(25);
    // Both bytes must match, as this pair may name something other than an inventory slot: (104,
    // 70) becomes (104, 54), while (104, 20) stays.
    if (r_.ok() && container == inventoryContainer && inClassicInventory(slot)) {
      out_.written()[base_ + 25] = static_cast<std::uint8_t>(slot - slotShift);
    }
  }
  error err() const { return r_.err(); }

 private:
  packetReader r_;
  packetWriter& out_;
  std::size_t base_;
};

// With full set, the whole body goes through encodeMovement1491. Otherwise just the base is
// re-encoded, and keepRest decides whether the bytes behind it follow unchanged or are dropped.
error movementBody(std::span<const std::uint8_t> body, bool full, bool keepRest, packetWriter& out) {
  if (full) {
    const auto rec = encodeMovement1491(body);
    if (!rec) return rec.error();
    out.bytes(*rec);
    return {};
  }
  const auto rec = encodeMovementBase1491(body);
  if (!rec) return rec.error();
  out.bytes(*rec);
  if (keepRest) out.bytes(body.subspan(nativeMovementBaseSize));
  return {};
}

// The appearance field of the later character message: the same bits of the
// packed appearance, in another order.
std::uint32_t laterAppearance(std::uint16_t a, std::uint32_t flags) {
  const std::uint32_t v = std::uint32_t{a};
  // Bits 9..10 go to 0..1, bits 2..8 to 3..9, bits 0..1 to 10..11 and bits 11..15 to 12..16; bit 2
  // of the result stays clear. So 0x0A65 becomes 0x14C9.
  std::uint32_t out = ((v >> 9) & 0x3) | (((v >> 2) & 0x7F) << 3) | ((v & 0x3) << 10) | (((v >> 11) & 0x1F) << 12);
  // With flag 0x1 and the value 6 in bits 4..6, the low three bits are forced to 3: 0x0A65 then
  // gives 0x14CB instead of 0x14C9.
  if ((flags & 0x1) && ((v >> 4) & 0x7) == 6) out = (out & ~std::uint32_t{0x7}) | 0x3;
  return out;
}

error characterBody(std::span<const std::uint8_t> body, packetWriter& out) {
  packetReader r(body);
  r.u8("leading byte");
  const std::uint32_t flags = r.u32("flags");
  const auto place = r.bytes(26, "playfield, position and rotation");
  const std::uint16_t appearance = r.u16("appearance");
  const auto name = r.prefixed8("name");
  // Players and shown NPCs (flag bit 0 clear) carry 20 bytes of abilities
  // here; the later message has 12 zero bytes in their place for the others.
  const auto abilities = (flags & 0x1) ? std::span<const std::uint8_t>{} : r.bytes(20, "abilities");
  if (!r.ok()) return r.err();

  out.u8(0x30);
  out.u32(flags | 0x100 | ((flags & 0x1) ? 0x2 : 0));
  out.bytes(place);
  out.u32(laterAppearance(appearance, flags));
  out.u8(static_cast<std::uint8_t>(name.size()));
  out.bytes(name);
  if (flags & 0x1) {
    out.zeros(12);
  } else {
    out.bytes(abilities);
  }
  // With neither bit of 0x90 set there is no such block, and everything behind the abilities is
  // copied unchanged below.
  if (flags & 0x90) {
    // Level (two bytes with flag 0x1000), maximum health, health, monster
    // data and height, then the movement state, the head and the run speed
    // (two bytes with flag 0x2000) up to the texture list's count.
    out.bytes(r.bytes((flags & 0x1000) ? 16 : 15, "character stats"));
    const auto movement = r.prefixed32("movement state");
    out.u32(static_cast<std::uint32_t>(movement.size()));
    out.bytes(movement);
    out.bytes(r.bytes((flags & 0x2000) ? 6 : 5, "head and run speed"));
    const std::uint32_t count = r.u32("texture count");
    if (!r.ok()) return r.err();
    // A count of 3027 is 3 × 1009 and so means two entries; 1009 is the empty list. The lower
    // bound keeps 0 out, for which the loop limit would wrap around to a huge number.
    if (count < listUnit || count % listUnit != 0) return errorf("invalid texture list count {}", count);
    out.u32(count);
    for (std::uint32_t i = 0; i < count / listUnit - 1; ++i) {
      const auto rest = body.subspan(r.offset());
      const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
      if (end == rest.end()) return errorf("texture {} at body offset {} has no terminator", i, r.offset());
      const auto entryName = r.bytes(static_cast<std::size_t>(end - rest.begin()) + 1, "texture name");
      // Names change from zero-terminated to a fixed 32 bytes: five characters get 27 zeros behind
      // them, 40 are cut to 32, and a name of 32 or more ends without a terminator. The 12 bytes
      // of values make each written entry 44 bytes long.
      const auto n = std::min<std::size_t>(entryName.size() - 1, 32);
      out.bytes(entryName.first(n));
      out.zeros(32 - n);
      out.bytes(r.bytes(12, "texture values"));
      if (!r.ok()) return r.err();
    }
  }
  out.bytes(body.subspan(r.offset()));
  return r.err();
}

error fullCharacterBody(std::span<const std::uint8_t> body, packetWriter& out) {
  packetReader r(body);
  const std::uint32_t leading = r.u32("leading word");
  const std::uint32_t count = r.u32("inventory count");
  if (!r.ok()) return r.err();
  if (count < listUnit || count % listUnit != 0) return errorf("invalid inventory count {}", count);
  const std::size_t items = count / listUnit - 1;
  // The tail of four words must lie behind the entries.
  if (r.remaining() / 32 < items || r.remaining() - items * 32 < 16) {
    return errorf("inventory of {} items does not fit a body of {} bytes", items, body.size());
  }
  out.u32(leading);
  out.u32(count);
  for (std::size_t i = 0; i < items; ++i) {
    const std::uint32_t slot = r.u32("inventory slot");
    out.u32(inClassicInventory(slot) ? slot - slotShift : slot);
    out.bytes(r.bytes(28, "inventory entry"));
  }
  // An empty list is inserted behind the inventory, and the last 16 bytes of the classic body give
  // way to a zero and two empty lists. Four words go and four come, so the body keeps its size.
  out.u32(listUnit);
  out.bytes(r.bytes(r.remaining() - 16, "full character"));
  out.u32(0);
  out.u32(listUnit);
  out.u32(listUnit);
  return r.err();
}

error teleportBody(std::span<const std::uint8_t> body, packetWriter& out) {
  packetReader r(body);
  const auto position = r.bytes(12, "teleport position");
  r.u32("teleport word 3");
  const auto words = r.bytes(20, "teleport destination");
  if (!r.ok()) return r.err();
  // The playfield is the fourth of the five destination words, at body offset 28. It is repeated
  // in the identity words written ahead of the destination, while classic word 3 is left out; the
  // body grows by 21 bytes.
  const std::uint32_t playfield = getU32(words, 12);
  out.bytes(position);
  out.u8(0x61);
  for (std::uint32_t w : {outdoorPlayfieldIdentity, playfield, playfield, 0u, playfieldIdentity, playfield}) out.u32(w);
  out.bytes(words);
  out.bytes(body.subspan(r.offset()));
  return {};
}

error playfieldBody(std::span<const std::uint8_t> body, packetWriter& out) {
  packetReader r(body);
  r.seek(41, "playfield generator");
  const std::uint32_t generator = r.u32("playfield generator");
  if (!r.ok()) return r.err();
  std::size_t keep = 0;
  if (generator == 0) {
    keep = 57;
  } else if (generator == missionGeneratorIdentity) {
    r.seek(53, "mission layout version");
    const std::uint16_t version = r.u16("mission layout version");
    r.seek(68, "mission room count");
    const std::uint32_t rooms = r.u32("mission room count");
    if (!r.ok()) return r.err();
    if (version != 3) return error("unsupported mission generator version");
    // The kept part ends behind the rooms, six bytes for each: ten rooms keep 80 + 60 = 140 bytes.
    // Whatever follows is not sent, and a body shorter than this fails in the read below.
    keep = 80 + 6 * std::size_t{rooms};
  } else {
    return error("unsupported playfield generator");
  }
  r.seek(0, "playfield");
  out.bytes(r.bytes(keep, "playfield"));
  return r.err();
}

// The body of a game message in its later form, appended to out.
error laterBody(std::uint32_t type, std::span<const std::uint8_t> body, wallTime now, packetWriter& out) {
  switch (type) {
    case poseMovementMessage:
      return movementBody(body, false, true, out);
    case shortPoseMovementMessage:
      return movementBody(body, false, false, out);
    case movementMessage:
      return movementBody(body, true, false, out);
    case characterMessage:
      return characterBody(body, out);
    case fullCharacterMessage:
      return fullCharacterBody(body, out);
    case teleportMessage:
      return teleportBody(body, out);
    case playfieldMessage:
      return playfieldBody(body, out);
    case gameTimeMessage: {
      out.bytes(body);
      const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
      // Whole seconds since the clock's epoch, cut to their low 32 bits, follow the unchanged
      // classic body.
      out.u32(static_cast<std::uint32_t>(seconds));
      return {};
    }
    default:
      break;
  }
  // Types that reach this point keep their classic body size. Those without a case in the next
  // switch go out as a plain copy.
  bodyEdit e(body, out);
  switch (type) {
    case reloadResultMessage:
      if (e.word(0) == inventoryContainer) e.shiftWord(1);
      break;
    case equipmentActionMessage:
      if (e.word(5) == inventoryContainer) e.shiftWord(6);
      break;
    case tradeMessage:
      if (e.word(4) == inventoryContainer) e.shiftWord(5);
      break;
    case itemDescriptionMessage:
      if (e.word(1) == characterIdentity) e.byteRule();
      break;
    case weaponDescriptionMessage:
    case containerDescriptionMessage:
      e.byteRule();
      break;
    case itemMoveMessage:
      if (e.word(0) == inventoryContainer) e.shiftWord(1);
      // Word 4 can hold numbers outside the inventory, so its range is tested before the shift,
      // unlike the slots behind a container word.
      if (e.word(2) == characterIdentity && inClassicInventory(e.word(4))) e.shiftWord(4);
      break;
    case useMessage:
      // Words 6 and 7 end at byte 32, so both accepted sizes contain them; a body of another size
      // is copied without a patch and without an error.
      if ((body.size() == 32 || body.size() == 40) && e.word(6) == inventoryContainer) e.shiftWord(7);
      break;
    case characterActionMessage: {
      const std::uint32_t a = e.word(0);
      // Words 1 and 2 are the first (container, slot) pair. Codes 53 and 81 involve two items and
      // carry a second pair in words 3 and 4.
      if ((a == 52 || a == 53 || a == 81 || a == 112 || a == 146) && e.word(1) == inventoryContainer) e.shiftWord(2);
      if ((a == 53 || a == 81) && e.word(3) == inventoryContainer) e.shiftWord(4);
      break;
    }
    default:
      break;
  }
  return e.err();
}

}  // namespace

result<std::vector<std::uint8_t>> targetPacket(std::span<const std::uint8_t> packet, wallTime now) {
  packetReader head(packet);
  head.skip(2, "frame header");
  const std::uint16_t packetType = head.u16("packet type");
  head.skip(2, "frame header");
  const std::size_t length = head.u16("packet length");
  if (!head.ok()) return fail(wrap(head.err(), "later layout"));
  // This comes before the length check, so packets of other types pass whatever their length field
  // says.
  if (packetType != gameMessagePacket) return std::vector<std::uint8_t>(packet.begin(), packet.end());
  if (length < classicHeaderSize || length > packet.size()) {
    return fail(
        errorf("later layout: game message length {} outside {}..{}", length, classicHeaderSize, packet.size()));
  }
  // Cutting at the length field drops the padding, which would otherwise be copied as part of the
  // body.
  const auto classic = packet.first(length);
  const std::uint32_t type = getU32(classic, 20);

  packetWriter out(paddedLength(length + 32));
  // Bytes 16..19 and 32..34 of the classic header are left out, which makes it 36 - 7 = 29 bytes
  // long.
  out.bytes(classic.first(16));
  out.bytes(classic.subspan(20, 12));  // message type and identity
  out.u8(classic[35]);                 // the last byte of the zero word
  if (const error err = laterBody(type, classic.subspan(classicHeaderSize), now, out)) {
    return fail(wrapf(err, "later layout of message {:#010x}: {}", type, err));
  }
  const std::size_t laterLength = out.size();
  if (laterLength > 0xFFFF) {
    return fail(errorf("later layout of message {:#010x}: {} bytes exceed the length field", type, laterLength));
  }
  // The length field copied from the classic header is stale by now and gets the unpadded size. An
  // 8-byte body copied as it is gives 29 + 8 = 37, padded to 40.
  out.zeros(paddedLength(laterLength) - laterLength);
  auto bytes = out.take();
  putU16(bytes, 6, static_cast<std::uint16_t>(laterLength));
  return bytes;
}

result<std::vector<std::uint8_t>> targetPacket(std::span<const std::uint8_t> packet) {
  return targetPacket(packet, systemClock().wallNow());
}

void decodeInventory1491(std::span<std::uint8_t> message) {
  if (message.size() < 4) return;
  const std::uint32_t type = getU32(message, 0);
  const std::size_t length = message.size();
  // Body word k is at message offset 16 + 4k; the exact lengths below keep
  // every word read inside the message.
  const auto word = [&](std::size_t k) { return getU32(message, 16 + 4 * k); };
  // Slots 48..77 become 64..93, and any other number becomes 94: 50 gives 66, while 20 and 100
  // both give 94.
  const auto map = [&](std::size_t k) {
    const std::uint32_t s = word(k);
    putU32(message, 16 + 4 * k, s >= 48 && s <= 77 ? s + slotShift : 94);
  };
  switch (type) {
    case tradeMessage:
      if (length == 40 && word(4) == inventoryContainer) map(5);
      break;
    case useMessage:
      // These are the body sizes 32 and 40 that laterBody accepts for this type, plus the 16-byte
      // message header.
      if ((length == 48 || length == 56) && word(6) == inventoryContainer) map(7);
      break;
    case itemDropMessage:
      if (length == 36 && word(0) == inventoryContainer) map(1);
      break;
    case itemMoveMessage:
      if (length != 36) break;
      if (word(0) == inventoryContainer) map(1);
      // Not done with map, which would turn equipment slots into 94. Here 10 and 111 stay, 60
      // becomes 76 and 80 becomes 94. Offset 32 is body word 4.
      if (word(2) == characterIdentity) {
        // The destination may also be an equipment slot (below 48) or 111.
        const std::uint32_t s = word(4);
        if (s >= 48 && s <= 77) {
          putU32(message, 32, s + slotShift);
        } else if (s >= 48 && s != 111) {
          putU32(message, 32, 94);
        }
      }
      break;
    case characterActionMessage: {
      if (length != 36) break;
      const std::uint32_t a = word(0);
      // Same pairs as in laterBody, but without code 146, which is translated on the way out and
      // not here.
      if ((a == 52 || a == 53 || a == 81 || a == 112) && word(1) == inventoryContainer) map(2);
      if ((a == 53 || a == 81) && word(3) == inventoryContainer) map(4);
      break;
    }
    default:
      break;
  }
}

}  // namespace qv
