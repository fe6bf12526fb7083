#pragma once
// The block an address belongs to, for limits that an attacker must not
// escape by changing address: an IPv4 address's /24, an IPv6 address's /64
// (what one host or one customer usually holds).
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// "1.2.3.0/24" for an IPv4 address (also one mapped into IPv6), "2001:db8:1:2::/64"
// for an IPv6 address; any other text is a block of its own, returned as it is.
std::string addressBlock(std::string_view ip);

// The wider block that bounds a crowd of addresses: an IPv4 address's /24, an
// IPv6 address's /48 (what one site is usually given, 65,536 /64s).
std::string addressSiteBlock(std::string_view ip);

// The block around a site's: an IPv4 address's /16, an IPv6 address's /32
// (what one provider is usually given), as "192.0.0.0/16" or "2001:db8::/32";
// any other text as it is.
std::string addressProviderBlock(std::string_view ip);

// An IPv6 address's /56 (what one household is usually given, 256 /64s), as
// "2001:db8:1:200::/56"; empty for IPv4 addresses and other text.
std::string addressHouseholdBlock(std::string_view ip);

// The unit of a per-address bound: the address itself for IPv4, its /64 for
// IPv6 (every address of a /64 is one host's to choose); other text as it is.
std::string addressBoundKey(std::string_view ip);

// A network written "address/bits" (IPv4, or IPv6 with its bits over 128).
struct addressNetwork {
  bool v6 = false;
  unsigned char bytes[16]{};  // the address with its host bits cleared
  unsigned bits = 0;
  std::string text;  // canonical: "192.0.2.0/24", "2001:db8::/48"
};

// The network of "address/bits"; nullopt when the text is no such network.
// Host bits set in the address are cleared.
std::optional<addressNetwork> parseAddressNetwork(std::string_view text);

// Whether `ip` (an IPv4 address mapped into IPv6 counting as IPv4) lies in `network`.
bool addressInNetwork(std::string_view ip, const addressNetwork& network);

}  // namespace qv
