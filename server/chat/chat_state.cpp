/*
 * Carries out the chat task's work on sessions, buddies and presence. initializeChat proves a
 * client's claim to a character and registers it, handlePacket checks that registration again for
 * each packet before dispatching it, and chatLeave takes the client out. state.clients holds the
 * current client of a character, and comparing pointers with that entry tells a live connection
 * from a replaced one. moveChatTeam, buddyList and buddyPresence build bytes and leave the sending
 * to their callers. A person's buddies and state.listers mirror each other and must change
 * together.
 */
#include "chat/chat_state.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "chat/buddies.hpp"
#include "chat/chat_messages.hpp"
#include "database/bans.hpp"
#include "task/log.hpp"
#include "task/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace qv {

namespace {

// The longest name a look-up may ask for, in bytes.
constexpr std::size_t chatLookupLimit = 4096;

bool chatStateHasNul(std::span<const std::uint8_t> b) { return std::ranges::find(b, std::uint8_t{0}) != b.end(); }

// The view borrows the packet's bytes and must not outlive them.
std::string_view chatStateText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Whether the client is still the one registered for its character, whose
// person is online and still has the credential the client came with.
bool chatSessionValid(const chatState& state, const std::shared_ptr<chatClient>& client) {
  const auto registered = state.clients.find(client->id);
  if (registered == state.clients.end() || registered->second != client) return false;
  const auto person = state.people.find(client->id);
  if (person == state.people.end() || !person->second.online) return false;
  // A client without a token hash passes on being registered and online; one with a hash also
  // fails as soon as the person's credential changes.
  return client->browserTokenHash.empty() || client->browserTokenHash == person->second.credential;
}

// The TCP login's proof: the peer is at the address of the character's
// latest world connection. An address that is unknown on either side proves
// nothing.
result<bool> chatFromWorldAddress(chatState& state, std::uint32_t player, const std::string& remoteAddress) {
  if (!state.db) return fail(databaseClosed());
  auto stored = playerLastIP(*state.db, player);
  if (!stored) {
    // A character with no stored address is a plain "not proven"; other database errors are passed
    // on, so the login can tell the two apart.
    if (is(stored.error(), noRows())) return false;
    return fail(stored.error());
  }
  const std::string peer = peerIP(remoteAddress);
  // The test for an empty peer keeps two unusable addresses from counting as equal.
  return !peer.empty() && canonicalIP(*stored) == peer;
}

// Walks the people until a name matches and answers with the stored spelling, not the one asked
// for. When nobody matches, the asked name goes back with chatNobody as its id.
error chatNameLookup(chatState& state, chatClient& client, std::span<const std::uint8_t> body) {
  static const error invalid("invalid chat name lookup");
  chatReader r(body);
  auto name = r.text();
  if (!name || !r.empty()) return invalid;
  if (!name->empty() && name->back() == 0) *name = name->first(name->size() - 1);
  if (name->empty() || name->size() > chatLookupLimit || chatStateHasNul(*name)) return invalid;
  const std::string_view asked = chatStateText(*name);
  for (const auto& [id, person] : state.people) {
    if (!sameChatName(person.name, asked)) continue;
    const auto* stored = reinterpret_cast<const std::uint8_t*>(person.name.data());
    return send(client, chatNameAnswerPacket(id, std::span(stored, person.name.size())));
  }
  return send(client, chatNameAnswerPacket(chatNobody, *name));
}

}  // namespace

const error& chatNotAuthenticated() {
  static const error e("chat requires an authenticated world character");
  return e;
}

const error& chatCredentialReplaced() {
  static const error e("browser credential was replaced");
  return e;
}

const error& chatSessionEnded() {
  static const error e("chat world session ended");
  return e;
}

// Compares code point by code point after simple case folding, so "Ann" equals "aNN". Simple
// folding maps one code point to one, so "ß" does not equal "ss".
bool sameChatName(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    char32_t ra = 0, rb = 0;
    const std::size_t na = decodeUTF8(a, ra);
    const std::size_t nb = decodeUTF8(b, rb);
    // A decoded length of 0 marks a bad byte. If one side decodes and the other does not, the
    // names differ; if neither does, the two bytes are compared and skipped.
    if (na == 0 || nb == 0) {
      // Not UTF-8 on one side: that byte must match exactly.
      if (na != nb || a.front() != b.front()) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (ra != rb && u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
                        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // Both must be used up: "Ann" against "Anna" leaves an "a" and is no match.
  return a.empty() && b.empty();
}

// Records the new team in the client and returns the packets that tell it so. From team 5 to 7
// that is left 5, then joined 7; from 0 to 7 just the join; from 5 to 0 just the leave; an
// unchanged team gives nothing. A caller that drops the bytes must inform the client some other
// way.
chatBytes moveChatTeam(chatClient& client, std::uint32_t team) {
  chatBytes out;
  if (client.teamID == team) return out;
  if (client.teamID != 0) out = chatChannelLeftPacket(teamChatChannel(client.teamID));
  if (team != 0) {
    const chatBytes joined = chatChannelJoinedPacket(teamChatChannel(team));
    out.insert(out.end(), joined.begin(), joined.end());
  }
  client.teamID = team;
  return out;
}

// Listing a buddy again replaces its metadata and leaves the index as it was. The index is keyed
// by the buddy and holds the owners who list it.
void listBuddy(chatState& state, chatPerson& owner, std::uint32_t buddy, std::vector<std::uint8_t> metadata) {
  owner.buddies[buddy] = std::move(metadata);
  state.listers[buddy].insert(owner.id);
}

bool unlistBuddy(chatState& state, chatPerson& owner, std::uint32_t buddy) {
  if (owner.buddies.erase(buddy) == 0) return false;
  if (const auto found = state.listers.find(buddy); found != state.listers.end()) {
    found->second.erase(owner.id);
    // Empty sets are removed, so a key in listers means that somebody lists that character.
    if (found->second.empty()) state.listers.erase(found);
  }
  return true;
}

// Rebuilds the index from nothing, so it can be run again; needed whenever buddy lists were filled
// without listBuddy.
void indexBuddyLists(chatState& state) {
  state.listers.clear();
  for (const auto& [id, person] : state.people) {
    for (const auto& [buddy, metadata] : person.buddies) state.listers[buddy].insert(id);
  }
}

// Gives a name packet, then a status packet, for each buddy. A buddy without a person gets an
// empty name, and the status reflects a registered chat client, not presence in the world.
chatBytes buddyList(const chatState& state, const chatPerson& person) {
  chatBytes out;
  for (const auto& [buddy, metadata] : person.buddies) {
    const auto found = state.people.find(buddy);
    const std::string_view name = found == state.people.end() ? std::string_view() : found->second.name;
    const chatBytes named = chatCharacterNamePacket(buddy, name);
    const chatBytes status = chatBuddyStatusPacket(buddy, state.clients.contains(buddy), metadata);
    out.insert(out.end(), named.begin(), named.end());
    out.insert(out.end(), status.begin(), status.end());
  }
  return out;
}

// Picks the registered clients whose person lists the player. Each notice carries that watcher's
// own metadata for the buddy, so one packet cannot be shared among them.
std::vector<std::pair<std::shared_ptr<chatClient>, chatBytes>> buddyPresence(const chatState& state,
                                                                             std::uint32_t player, bool connected) {
  std::vector<std::pair<std::shared_ptr<chatClient>, chatBytes>> out;
  for (const auto& [id, client] : state.clients) {
    const auto watcher = state.people.find(id);
    if (watcher == state.people.end()) continue;
    const auto listed = watcher->second.buddies.find(player);
    if (listed == watcher->second.buddies.end()) continue;
    out.emplace_back(client, chatBuddyStatusPacket(player, connected, listed->second));
  }
  return out;
}

// The checks come before any change, so a refused login leaves the state and an earlier client of
// the character untouched. From the registration on, the order matters: the old client is marked
// and disconnected, the new one gets its login batch, then its waiting lines, and the watchers
// hear last.
error initializeChat(chatState& state, const std::shared_ptr<chatClient>& client, std::uint32_t claimed) {
  // A TCP connection comes without a character; the browser gateway's with
  // the one it proved.
  const bool overTCP = client->id == 0;
  const auto found = state.people.find(claimed);
  // A person with a credential cannot be claimed over TCP, whatever address the peer comes from.
  if (found == state.people.end() || !found->second.online || (overTCP && !found->second.credential.empty())) {
    return chatNotAuthenticated();
  }
  chatPerson& person = found->second;
  if (!client->browserTokenHash.empty() && client->browserTokenHash != person.credential) {
    return chatCredentialReplaced();
  }
  if (overTCP) {
    const result<bool> proven = chatFromWorldAddress(state, claimed, client->remoteAddress);
    if (!proven) return proven.error();
    if (!*proven) return chatNotAuthenticated();
  }
  if (!state.db) return databaseClosed();
  if (error err = checkGameBan(*state.db, claimed, client->remoteAddress)) return err;

  // This pointer keeps the replaced client alive once the map entry is overwritten; it is still
  // needed for the stop code and the disconnect.
  std::shared_ptr<chatClient> previous;
  if (const auto it = state.clients.find(claimed); it != state.clients.end() && it->second != client) {
    previous = it->second;
  }
  client->id = claimed;
  // The batch below joins the Team channel itself.
  (void)moveChatTeam(*client, person.team);
  // With the entry replaced, a later chatLeave of the old client finds another pointer and does
  // nothing, so the buddies are not told that the character left.
  state.clients[claimed] = client;
  // Set before the disconnect below, so the old stream has its reason when it ends.
  if (previous && previous->stream) setStreamStopCode(*previous->stream, streamTakenOver);

  const chatBytes buddies = buddyList(state, person);
  // A replaced connection was never seen to go, so nobody hears it came.
  std::vector<std::pair<std::shared_ptr<chatClient>, chatBytes>> notices;
  if (!previous) notices = buddyPresence(state, claimed, true);
  auto [history, historyError] = chatHistoryPackets(state, claimed);
  if (previous) disconnect(*previous);
  // A history error is logged and does not stop the login; whatever lines came back are still
  // sent.
  if (historyError) logf("Restore chat history for character {}: {}", claimed, historyError);
  logf("Chat connected: character {} from {}", claimed, client->remoteAddress);

  // The login answer, name, channels, buddies and history are joined into one send, with the
  // acceptance in front.
  chatBytes batch = chatLoginAcceptedPacket();
  const auto append = [&batch](const chatBytes& b) { batch.insert(batch.end(), b.begin(), b.end()); };
  append(chatCharacterNamePacket(claimed, person.name));
  append(chatChannelJoinedPacket(globalChatChannel));
  if (client->teamID != 0) append(chatChannelJoinedPacket(teamChatChannel(client->teamID)));
  append(buddies);
  for (const auto& line : history) append(line);
  if (!client->statusURL.empty()) {
    // Counts people online in the world, whether or not they have a chat client.
    const auto online = std::ranges::count_if(state.people, [](const auto& p) { return p.second.online; });
    append(chatSystemPacket(fmt::format("[Server] {} {} online. Find other players at {}", online,
                                        online == 1 ? "player" : "players", client->statusURL)));
  }
  // Returning here leaves the pending lines in place, so a failed login send does not lose them.
  if (error err = send(*client, batch)) return err;
  for (const auto& line : person.pending) (void)send(*client, chatSystemPacket(line));
  person.pending.clear();
  for (const auto& [watcher, notice] : notices) (void)send(*watcher, notice);
  return {};
}

error handlePacket(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                   std::span<const std::uint8_t> body) {
  // Checked per packet because a takeover, a new credential or going offline can end the session
  // between two packets.
  if (!chatSessionValid(state, client)) return chatSessionEnded();
  switch (type) {
    case chatPacket::nameLookup:
      return chatNameLookup(state, *client, body);
    case chatPacket::tell:
    case chatPacket::channelMessage:
      return handleChatMessage(state, client, type, body);
    case chatPacket::addBuddy:
    case chatPacket::removeBuddy:
    case chatPacket::command:
      return handleChatBuddy(state, client, type, body);
    case chatPacket::echo:
      return send(*client, chatEchoPacket(body));
    case 42:
    case 64:
    case 66:
    case 110:
      // The client sends these; nothing answers them.
      return {};
    default:
      return errorf("unsupported chat packet {}", type);
  }
}

error chatWorldPresence::execute(chatState& state) {
  // Creates the person on its first announcement; for a known one the buddies and team stay as
  // they are.
  chatPerson& person = state.people[player];
  person.id = player;
  person.name = name;
  person.credential = credential;
  person.online = online;
  // Lines still waiting for a chat login are dropped when the player goes offline.
  if (!online) person.pending.clear();
  if (const auto it = state.clients.find(player); it != state.clients.end()) {
    const chatClient& c = *it->second;
    // A client that came with hash A no longer fits once the credential is B; one without a hash
    // fits for as long as the player is online.
    const bool fits = online && (c.browserTokenHash.empty() || c.browserTokenHash == credential);
    // It stays registered until its connection ends and leaves.
    if (!fits) disconnect(*it->second);
  }
  return {};
}

error chatLeave::execute(chatState& state) {
  const auto it = state.clients.find(client->id);
  // A client that never logged in or was replaced is not the registered one, so its leaving
  // changes nothing and sends no notice.
  if (it == state.clients.end() || it->second != client) return {};
  // Erased before the watchers are gathered, so the leaving client is not sent a notice even if
  // the character lists itself.
  state.clients.erase(it);
  for (const auto& [watcher, notice] : buddyPresence(state, client->id, false)) (void)send(*watcher, notice);
  return {};
}

error chatConnectionQuery::execute(chatState& state) {
  connected = state.clients.contains(player);
  return {};
}

// A registered client is sent the lines directly, and a failed send does not bring them back into
// pending. Without a client they are moved to the person's pending lines, which empties the
// command; without a person they are dropped.
error chatSystemMessages::execute(chatState& state) {
  if (const auto it = state.clients.find(player); it != state.clients.end()) {
    for (const auto& text : messages) (void)send(*it->second, chatSystemPacket(text));
    return {};
  }
  if (const auto person = state.people.find(player); person != state.people.end()) {
    auto& pending = person->second.pending;
    pending.insert(pending.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  }
  return {};
}

}  // namespace qv
