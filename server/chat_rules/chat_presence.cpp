/*
 * Passes presence and system texts from the zones to the chat runtime, and builds the message that
 * tells a game client where to reach chat. Both publishing functions do nothing when there is no
 * runtime. The address message takes its host from the local end of the client's world connection.
 */
#include "chat_rules/chat_presence.hpp"

#include "chat/chat_runtime.hpp"
#include "database/bans.hpp"
#include "protocol/bytes.hpp"

#include <arpa/inet.h>

namespace qv {

namespace {

constexpr std::uint32_t chatServerMessage = 0x43;

// The dotted IPv4 text of the connection's local address; the loopback
// address for anything else.
std::string chatServerAddress(const worldClient& client) {
  // The canonical form turns an IPv4-mapped address into its dotted form.
  const std::string ip = peerIP(client.localAddress);
  // The parsed address is not used; only whether the text is dotted IPv4 counts.
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return ip;
  return "127.0.0.1";
}

}  // namespace

void chatWorldPresence(server& zone, std::uint32_t player, const std::string& name, const std::string& credential,
                       bool online) {
  if (zone.chatService) publishChatPresence(*zone.chatService, player, name, credential, online);
}

void chatSystemMessages(const std::shared_ptr<chatRuntime>& runtime, std::uint32_t player,
                        std::vector<std::string> texts) {
  if (runtime) publishChatSystemMessages(*runtime, player, std::move(texts));
}

std::vector<std::uint8_t> chatServerPacket(const server& zone, const worldClient& client) {
  const std::string address = chatServerAddress(client);
  const std::size_t n = address.size();
  std::vector<std::uint8_t> packet(paddedLength(36 + n), 0);
  putU16(packet, 0, 1);
  putU16(packet, 2, 1);  // a system packet
  putU16(packet, 4, 1);
  putU16(packet, 6, static_cast<std::uint16_t>(36 + n));
  putU32(packet, 8, 1);
  putU32(packet, 16, chatServerMessage);
  putU32(packet, 20, 1);
  putU32(packet, 24, static_cast<std::uint32_t>(n));
  std::copy(address.begin(), address.end(), packet.begin() + 28);
  putU32(packet, 28 + n, static_cast<std::uint32_t>(zone.worldPort + 1));
  return packet;
}

}  // namespace qv
