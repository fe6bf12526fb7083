/*
 * Turns a line of chat into packets for its recipients and a history entry. A client's tell or
 * channel message is parsed and checked in full before any state is read; a vicinity line arrives
 * ready-made as a command. Both paths then choose recipients from state.clients and state.people,
 * record the line with logChat, and hand a name packet and the line to messageDeliver for each
 * recipient. A malformed packet or an ended session returns an error, while a line that merely has
 * nowhere to go returns none.
 */
#include "chat/chat_messages.hpp"

#include "chat/chat_state.hpp"

#include <algorithm>

namespace qv {

namespace {

std::string messageText(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Sends the sender's name, then the line when the name went out.
void messageDeliver(chatClient& to, const chatBytes& name, const chatBytes& line) {
  if (send(to, name)) return;
  (void)send(to, line);
}

}  // namespace

error handleChatMessage(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                        std::span<const std::uint8_t> body) {
  const bool tell = type == chatPacket::tell;
  // A channel line goes out with the sender's 4-byte id added, so the largest accepted body grows
  // to 65531 + 4 = 65535 bytes.
  if (!tell && body.size() > chatChannelBodyLimit) return error("chat message exceeds delivery frame");
  chatReader r(body);
  std::uint32_t recipient = 0;
  chatChannel channel;
  if (tell) {
    const auto id = r.u32();
    if (!id) return error("invalid chat tell");
    recipient = *id;
  } else {
    const auto c = r.channel();
    if (!c || !(c->kind == teamChannelKind || *c == globalChatChannel)) return error("invalid chat channel");
    channel = *c;
  }
  auto message = r.text();
  const auto second = r.text();
  // One trailing NUL is dropped: "hi" plus NUL becomes 2 bytes. With two NULs one remains, and the
  // search below refuses the message.
  if (message && !message->empty() && message->back() == 0) *message = message->first(message->size() - 1);
  if (!message || !second || !r.empty() || message->size() > chatMessageLimit ||
      std::ranges::find(*message, std::uint8_t{0}) != message->end()) {
    return error("invalid chat message");
  }
  std::span<const std::uint8_t> metadata = *second;
  if (tell) {
    // A tell's second text starts with a mode byte that must be 0. It is cut off for the metadata
    // check, but the delivered tell carries the second text whole, mode byte included.
    if (second->empty() || (*second)[0] != 0) return error("invalid chat tell mode");
    metadata = second->subspan(1);
  }
  if (!validChatMetadata(metadata)) return error("invalid chat metadata");
  if (message->empty() && metadata.empty()) return {};
  // The pointer comparison matters: after a takeover the same id is still registered, but to
  // another client, and the old one may not speak for it.
  const auto registered = state.clients.find(client->id);
  const auto self = state.people.find(client->id);
  if (registered == state.clients.end() || registered->second != client || self == state.people.end() ||
      !self->second.online) {
    return chatSessionEnded();
  }
  const chatPerson& sender = self->second;
  const bool team = !tell && channel.kind == teamChannelKind;
  // A line for a team the sender is not (or no longer) told it is in goes nowhere.
  if (team && (sender.team == 0 || channel.number != sender.team || channel.number != client->teamID)) return {};
  if (!tell && !team) {
    if (!state.globalLines) {
      // Paced per character, not per address: a character's number has no
      // networks around it.
      state.globalLines =
          std::make_shared<addressBudget>(*state.clock, globalLineBurst, globalLineRefill, addressNesting::single);
    }
    // The budget is shared by all senders and keyed by character id, so reconnecting does not give
    // a character a fresh burst.
    if (!state.globalLines->take(std::to_string(sender.id))) {
      (void)send(*client, chatSystemPacket(globalLinesTooFast));
      return {};
    }
  }

  std::vector<std::shared_ptr<chatClient>> recipients;
  chatHistoryEntry entry;
  entry.SenderID = sender.id;
  entry.Sender = sender.name;
  entry.Message = messageText(*message);
  chatBytes line;
  if (tell) {
    const auto to = state.clients.find(recipient);
    const auto person = state.people.find(recipient);
    if (to == state.clients.end() || person == state.people.end() || !person->second.online) {
      (void)send(*client, chatSystemPacket("Player not online."));
      return {};
    }
    // The sender is not added here, so a tell is delivered to its recipient alone.
    recipients.push_back(to->second);
    entry.Channel = "tell";
    entry.RecipientID = recipient;
    entry.Recipient = person->second.name;
    line = chatWriter().u32(sender.id).text(*message).text(*second).frame(chatPacket::tell);
  } else {
    // The sender is registered and online, so it is among the recipients and receives its own line
    // back.
    for (const auto& [id, c] : state.clients) {
      const auto person = state.people.find(id);
      if (person == state.people.end() || !person->second.online) continue;
      if (team && person->second.team != sender.team) continue;
      recipients.push_back(c);
    }
    entry.Channel = team ? "Team" : "Global";
    line = chatWriter().channel(channel).u32(sender.id).text(*message).text(metadata).frame(chatPacket::channelMessage);
  }
  // The entry is moved away here, so the name packet below is built from the sender, not from the
  // entry.
  logChat(state, recipients, std::move(entry));
  const chatBytes name = chatCharacterNamePacket(sender.id, sender.name);
  for (const auto& to : recipients) messageDeliver(*to, name, line);
  return {};
}

// A speaker without a person is ignored. Listeners who have no chat client or went offline since
// the zone sent the line are skipped, for the history as well as for delivery.
error chatVicinity::execute(chatState& state) {
  if (!state.people.contains(entry.SenderID)) return {};
  std::vector<std::shared_ptr<chatClient>> listeners;
  for (const std::uint32_t id : recipients) {
    const auto c = state.clients.find(id);
    const auto person = state.people.find(id);
    if (c == state.clients.end() || person == state.people.end() || !person->second.online) continue;
    listeners.push_back(c->second);
  }
  const chatBytes name = chatCharacterNamePacket(entry.SenderID, entry.Sender);
  // The length counts the kind byte together with the metadata: 5 bytes of metadata give a length
  // of 6, then the kind, then the 5 bytes.
  const chatBytes line = chatWriter()
                             .u32(entry.SenderID)
                             .text(entry.Message)
                             .u16(static_cast<std::uint16_t>(metadata.size() + 1))
                             .u8(static_cast<std::uint8_t>(kind))
                             .bytes(metadata)
                             .frame(chatPacket::vicinity);
  logChat(state, listeners, entry);
  for (const auto& to : listeners) messageDeliver(*to, name, line);
  return {};
}

}  // namespace qv
