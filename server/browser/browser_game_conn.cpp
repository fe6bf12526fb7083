/*
 * Wraps a browser's connection so that the game servers see the browser's own address and can
 * recover the identity admitted for it. The world and chat handlers get a preparation callback
 * that recognises the wrapper by its type and copies the identity into the client record. A
 * connection of another type passes through preparation unchanged.
 */
#include "browser/browser_game_conn.hpp"

#include "chat/chat_port.hpp"
#include "world/state.hpp"
#include "worldport/world_connection.hpp"

// The connection wrapper forwards awaitables, so it needs their definition.
#include <boost/asio/awaitable.hpp>

#include <charconv>

namespace qv {

namespace {

// "host:port" or "[host]:port" as an address; the whole text as the host
// when it has no port.
netAddress browserPeerAddress(const std::string& peer) {
  netAddress a;
  std::string_view host = peer;
  std::string_view port;
  if (peer.starts_with('[')) {
    const auto close = peer.find(']');
    if (close != std::string::npos) {
      // "[::1]:7000" gives host "::1" and port 7000. Without a closing bracket the whole text
      // stays the host.
      host = std::string_view(peer).substr(1, close - 1);
      if (close + 1 < peer.size() && peer[close + 1] == ':') port = std::string_view(peer).substr(close + 2);
    }
  } else if (const auto colon = peer.rfind(':'); colon != std::string::npos && peer.find(':') == colon) {
    // Reached only when the text has a single colon, so an IPv6 address without brackets, such as
    // "::1", is not split.
    host = std::string_view(peer).substr(0, colon);
    port = std::string_view(peer).substr(colon + 1);
  }
  a.ip = std::string(host);
  unsigned p = 0;
  // An unreadable or too large port, such as 70000, leaves the address's port at its initial
  // value.
  if (!port.empty() && std::from_chars(port.data(), port.data() + port.size(), p).ec == std::errc() && p <= 65535) {
    a.port = static_cast<std::uint16_t>(p);
  }
  return a;
}

// The type itself is the mark that browserGameIdentityOf looks for, so another wrapper put around
// this one would hide the identity.
class browserGameConnection final : public netConn {
 public:
  browserGameConnection(std::shared_ptr<netConn> inner, std::string peer, browserGameIdentity identity)
      : inner_(std::move(inner)), peer_(browserPeerAddress(peer)), identity_(std::move(identity)) {}
  awaitable<result<std::size_t>> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
  awaitable<error> write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  void close() override { inner_->close(); }
  netAddress remoteAddress() const override { return peer_; }
  netAddress localAddress() const override { return inner_->localAddress(); }
  const browserGameIdentity& identity() const { return identity_; }

 private:
  std::shared_ptr<netConn> inner_;
  netAddress peer_;
  browserGameIdentity identity_;
};

}  // namespace

std::shared_ptr<netConn> browserGameConn(std::shared_ptr<netConn> inner, std::string peer,
                                         browserGameIdentity identity) {
  return std::make_shared<browserGameConnection>(std::move(inner), std::move(peer), std::move(identity));
}

// The pointer refers into the connection and is valid only as long as that lives; the callbacks
// below copy from it at once.
const browserGameIdentity* browserGameIdentityOf(const netConn& conn) {
  const auto* game = dynamic_cast<const browserGameConnection*>(&conn);
  return game ? &game->identity() : nullptr;
}

std::shared_ptr<const browserGameServers> makeBrowserGameServers(server& srv) {
  auto servers = std::make_shared<browserGameServers>();
  servers->world = worldClientHandler(srv, [](const std::shared_ptr<worldClient>& client) {
    const browserGameIdentity* identity = browserGameIdentityOf(*client->conn);
    if (!identity) return;
    client->stream = identity->stream;
    client->id = identity->character;
    client->loading = true;
    client->browserTokenHash = identity->credential;
  });
  // Unlike the world's callback, this one also passes on the status URL and sets no loading flag.
  servers->chat = chatClientHandler(srv, [](const std::shared_ptr<chatClient>& client) {
    const browserGameIdentity* identity = browserGameIdentityOf(*client->conn);
    if (!identity) return;
    client->stream = identity->stream;
    client->id = identity->character;
    client->browserTokenHash = identity->credential;
    client->statusURL = identity->statusURL;
  });
  return servers;
}

}  // namespace qv
