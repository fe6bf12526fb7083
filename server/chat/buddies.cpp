/*
 * Turns a buddy packet or a chat command into one list of candidate ids, then handles both forms
 * alike. changeBuddies writes the rows that really differ, updates the lists in memory and gathers
 * the reply, which handleChatBuddy sends. buddyWrite carries the rows to the database writer and
 * runs in its transaction.
 */
#include "chat/buddies.hpp"

#include "chat/chat_state.hpp"
#include "database/buddy_rows.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr std::string_view buddyUsage = "Usage: /cc addbuddy <name> or /cc rembuddy <name|?>";
constexpr std::string_view buddySelf = "You cannot add yourself to your friends list.";
constexpr std::string_view buddyUnknown = "Player not found.";

// The view borrows the bytes of the packet body, so a word must not outlive it.
std::string_view buddyWord(std::span<const std::uint8_t> w) {
  return {reinterpret_cast<const char*>(w.data()), w.size()};
}

}  // namespace

error buddyWrite::persist(transaction& tx) {
  for (const std::uint32_t target : targets) {
    result<std::int64_t> changed = remove ? deleteBuddy(tx, player, target) : upsertBuddy(tx, player, target, metadata);
    // changeBuddies picks targets by the list in memory, so a count other than 1 means that the
    // table disagrees with it; the error stops at the first such target.
    if (!changed) return changed.error();
    // The count itself was read without an error.
    if (*changed != 1) return errorf("buddy mutation affected {} rows: <nil>", *changed);
  }
  return {};
}

result<chatBytes> changeBuddies(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                                std::span<const std::uint8_t> body) {
  // The id must still map to this very client object: once another connection is registered under
  // the id, a late packet of the old one is refused before it can touch the list.
  const auto registered = state.clients.find(client->id);
  const auto self = state.people.find(client->id);
  if (registered == state.clients.end() || registered->second != client || self == state.people.end() ||
      !self->second.online) {
    return fail(chatSessionEnded());
  }
  chatPerson& person = self->second;
  chatReader r(body);
  bool removal = type == chatPacket::removeBuddy;
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint32_t> candidates;
  bool named = true;  // a single candidate named by id or name
  if (type == chatPacket::addBuddy || type == chatPacket::removeBuddy) {
    const auto id = r.u32();
    if (!id) return fail(error("invalid buddy identity"));
    if (type == chatPacket::addBuddy) {
      const auto m = r.text();
      if (!m || m->size() > buddyMetadataLimit) return fail(error("invalid buddy metadata"));
      metadata.assign(m->begin(), m->end());
    }
    if (!r.empty()) return fail(error("invalid buddy packet length"));
    candidates.push_back(*id);
  } else {
    const auto count = r.u16();
    if (!count) return fail(error("invalid chat command"));
    std::vector<std::string_view> words;
    for (std::uint16_t i = 0; i < *count; ++i) {
      const auto w = r.text();
      if (!w || std::ranges::find(*w, std::uint8_t{0}) != w->end()) return fail(error("invalid chat command word"));
      words.push_back(buddyWord(*w));
    }
    if (!r.empty()) return fail(error("invalid chat command length"));
    // An empty or unknown command yields an empty reply rather than an error, so handleChatBuddy
    // sends nothing and reports success.
    if (words.empty()) return chatBytes{};
    const bool add = sameChatName(words[0], "addbuddy");
    if (!add && !sameChatName(words[0], "rembuddy")) return chatBytes{};
    if (words.size() != 2) return chatSystemPacket(buddyUsage);
    removal = !add;
    if (add) metadata = {1};
    if (removal && words[1] == "?") {
      // These ids come from the list itself and may be none at all, so the checks on candidates[0]
      // below must be skipped. Copying them out first also keeps the later unlisting from changing
      // the map during this loop.
      named = false;
      for (const auto& [buddy, m] : person.buddies) {
        if (m == std::vector<std::uint8_t>{0}) candidates.push_back(buddy);
      }
    } else {
      // A name nobody has leaves 0, which the look-up in state.people below answers with
      // buddyUnknown as long as no person has id 0.
      std::uint32_t found = 0;
      for (const auto& [id, p] : state.people) {
        if (sameChatName(p.name, words[1])) {
          found = id;
          break;
        }
      }
      candidates.push_back(found);
    }
  }
  if (named) {
    if (candidates[0] == person.id) return chatSystemPacket(buddySelf);
    if (!state.people.contains(candidates[0])) return chatSystemPacket(buddyUnknown);
  }
  auto write = std::make_shared<buddyWrite>();
  write->player = person.id;
  write->metadata = metadata;
  write->remove = removal;
  // Only real changes become targets: adding buddy 7 with {1} when it is listed with {1} writes
  // nothing, while listed with {0} it is written again.
  for (const std::uint32_t c : candidates) {
    const auto listed = person.buddies.find(c);
    if (removal ? listed != person.buddies.end() : (listed == person.buddies.end() || listed->second != metadata)) {
      write->targets.push_back(c);
    }
  }
  if (!write->targets.empty()) {
    if (error err = state.writer.commit(write)) return fail(err);
  }
  chatBytes reply;
  const auto append = [&reply](const chatBytes& b) { reply.insert(reply.end(), b.begin(), b.end()); };
  // Runs over the candidates, not the targets, so a repeated add or removal is still answered. An
  // add is always a named candidate, checked above, so people.at finds it.
  for (const std::uint32_t c : candidates) {
    if (removal) {
      unlistBuddy(state, person, c);
      append(chatBuddyRemovedPacket(c));
    } else {
      listBuddy(state, person, c, metadata);
      append(chatCharacterNamePacket(c, state.people.at(c).name));
      append(chatBuddyStatusPacket(c, state.clients.contains(c), metadata));
    }
  }
  return reply;
}

error handleChatBuddy(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                      std::span<const std::uint8_t> body) {
  auto reply = changeBuddies(state, client, type, body);
  if (!reply) return reply.error();
  if (reply->empty()) return {};
  return send(*client, *reply);
}

}  // namespace qv
