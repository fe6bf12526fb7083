// The parts of the WebSocket accept that do not depend on the stream.
#include "net/websocket.hpp"

#include "net/http.hpp"
#include "net/websocket_connection.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace qv {

// A single object for the whole process, so readSome can recognise it with is() and tell the
// peer's close from other failures.
const error& webSocketClosedByPeer() {
  static const error e("websocket closed by the peer");
  return e;
}

namespace websocketImpl {

bool closeCodeAllowed(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

std::string_view webSocketOriginHost(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a prefix is not equal. The casts matter
  // because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool loopbackPeer(const netAddress& remote) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(remote.ip, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  return ip.is_loopback();
}

}  // namespace

std::string_view webSocketPageScheme(bool tls, const netAddress& remote, std::string_view forwardedProto) {
  if (tls) return "https";
  // The header counts only from a loopback peer, since any remote client could write it. "http,
  // https" gives "https": the last entry decides.
  if (!forwardedProto.empty() && loopbackPeer(remote)) {
    const auto comma = forwardedProto.rfind(',');
    const std::string_view last =
        trimHeaderSpace(comma == std::string_view::npos ? forwardedProto : forwardedProto.substr(comma + 1));
    if (equalNoCase(last, "https")) return "https";
  }
  return "http";
}

bool webSocketOriginAllowed(std::string_view origin, std::string_view host, std::string_view scheme,
                            std::string_view fetchSite) {
  // Browsers always send an Origin with a socket's upgrade; one that says
  // the request is cross-site without it is refused all the same.
  if (origin.empty()) return !equalNoCase(fetchSite, "cross-site");
  // An Origin of "null" has no separator and is refused. Ports are compared as text with the host,
  // so "example.com:8443" does not match "example.com".
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos || !equalNoCase(origin.substr(0, separator), scheme)) return false;
  const std::string_view originHost = webSocketOriginHost(origin);
  return !originHost.empty() && equalNoCase(originHost, host);
}

std::string chooseSubprotocol(const webSocketOffer& offer, std::string_view requested) {
  std::vector<std::string_view> asked;
  while (!requested.empty()) {
    const auto comma = requested.find(',');
    asked.push_back(trimHeaderSpace(requested.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  // The server's order decides: offering "b" then "a" to a request for "a, b" picks "b". Names are
  // compared with regard to case.
  for (const auto& p : offer.subprotocols) {
    if (std::find(asked.begin(), asked.end(), p) != asked.end()) return p;
  }
  return {};
}

}  // namespace websocketImpl

}  // namespace qv
