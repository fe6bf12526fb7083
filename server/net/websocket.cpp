// The parts of the WebSocket accept that do not depend on the stream.
#include "net/websocket.hpp"

#include "net/http.hpp"
#include "net/websocket_connection.hpp"

#include <algorithm>
#include <cctype>

namespace qv {

const error& webSocketClosedByPeer() {
  static const error e("websocket closed by the peer");
  return e;
}

namespace websocketImpl {

std::string_view webSocketOriginHost(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

bool sameOriginHost(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  const std::string_view originHost = webSocketOriginHost(origin);
  return !originHost.empty() &&
         std::equal(originHost.begin(), originHost.end(), host.begin(), host.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string chooseSubprotocol(const webSocketOffer& offer, std::string_view requested) {
  std::vector<std::string_view> asked;
  while (!requested.empty()) {
    const auto comma = requested.find(',');
    asked.push_back(trimHeaderSpace(requested.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  for (const auto& p : offer.subprotocols) {
    if (std::find(asked.begin(), asked.end(), p) != asked.end()) return p;
  }
  return {};
}

}  // namespace websocketImpl

}  // namespace qv
