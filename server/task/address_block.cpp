/*
 * Turns IP address text into the text keys of the networks around it, and parses and matches
 * "address/bits" networks. The functions that take an address all go through one parser, which
 * sorts the text into IPv4, IPv6 or neither, then keep a fixed number of leading bytes per family.
 * Nothing is shared between calls, so no order of calls matters.
 */
#include "task/address_block.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <cstring>

namespace qv {

namespace {

// At most one flag is set; neither means the text was no address. For v4 only the first four bytes
// count.
struct parsedAddress {
  bool v4 = false;
  bool v6 = false;
  unsigned char bytes[16]{};
};

parsedAddress parseBlockAddress(std::string_view ip) {
  parsedAddress p;
  // inet_pton needs a terminating null, which a string_view does not promise.
  const std::string text(ip);
  if (::inet_pton(AF_INET, text.c_str(), p.bytes) == 1) {
    p.v4 = true;
    return p;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return p;
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, mappedPrefix, sizeof mappedPrefix) == 0) {
    std::memcpy(p.bytes, v6.s6_addr + 12, 4);
    p.v4 = true;
    return p;
  }
  std::memcpy(p.bytes, v6.s6_addr, 16);
  p.v6 = true;
  return p;
}

// The prefix of `bytes` bytes of an IPv6 address, as "prefix::/bits".
std::string prefixOf(const unsigned char* b, std::size_t bytes) {
  // Bytes past the prefix stay zero: seven bytes of 2001:db8:1:2ff::1 give "2001:db8:1:200::/56".
  in6_addr prefix{};
  std::memcpy(prefix.s6_addr, b, bytes);
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &prefix, buf, sizeof buf) == nullptr) return {};
  return fmt::format("{}/{}", buf, bytes * 8);
}

}  // namespace

std::string addressBlock(std::string_view ip) {
  const parsedAddress p = parseBlockAddress(ip);
  if (p.v4) return fmt::format("{}.{}.{}.0/24", p.bytes[0], p.bytes[1], p.bytes[2]);
  if (p.v6) return prefixOf(p.bytes, 8);
  return std::string(ip);
}

std::string addressSiteBlock(std::string_view ip) {
  const parsedAddress p = parseBlockAddress(ip);
  if (p.v4) return fmt::format("{}.{}.{}.0/24", p.bytes[0], p.bytes[1], p.bytes[2]);
  if (p.v6) return prefixOf(p.bytes, 6);
  return std::string(ip);
}

std::string addressProviderBlock(std::string_view ip) {
  const parsedAddress p = parseBlockAddress(ip);
  if (p.v4) return fmt::format("{}.{}.0.0/16", p.bytes[0], p.bytes[1]);
  if (p.v6) return prefixOf(p.bytes, 4);
  return std::string(ip);
}

std::string addressHouseholdBlock(std::string_view ip) {
  const parsedAddress p = parseBlockAddress(ip);
  if (p.v6) return prefixOf(p.bytes, 7);
  return {};
}

std::string addressBoundKey(std::string_view ip) {
  const parsedAddress p = parseBlockAddress(ip);
  if (p.v4) return fmt::format("{}.{}.{}.{}", p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3]);
  if (p.v6) return prefixOf(p.bytes, 8);
  return std::string(ip);
}

std::optional<addressNetwork> parseAddressNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  // At most three characters may follow the slash, so `bits` stays under 1000 and cannot overflow
  // below.
  if (slash == std::string_view::npos || slash + 1 == text.size() || text.size() - slash > 4) return std::nullopt;
  const std::string_view bitsText = text.substr(slash + 1);
  unsigned bits = 0;
  for (const char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  // A leading zero is refused ("/08"), while "/0" alone passes.
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  addressNetwork n;
  const std::string host(text.substr(0, slash));
  unsigned width = 32;
  if (::inet_pton(AF_INET, host.c_str(), n.bytes) != 1) {
    if (::inet_pton(AF_INET6, host.c_str(), n.bytes) != 1) return std::nullopt;
    n.v6 = true;
    width = 128;
  }
  if (bits > width) return std::nullopt;
  n.bits = bits;
  for (unsigned i = bits; i < width; ++i) n.bytes[i / 8] &= static_cast<unsigned char>(~(0x80u >> (i % 8)));
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(n.v6 ? AF_INET6 : AF_INET, n.bytes, buf, sizeof buf) == nullptr) return std::nullopt;
  n.text = fmt::format("{}/{}", buf, bits);
  return n;
}

bool addressInNetwork(std::string_view ip, const addressNetwork& network) {
  const parsedAddress p = parseBlockAddress(ip);
  // The families must agree before bits are compared, as v4 bytes fill only the start of the
  // array.
  if (network.v6 ? !p.v6 : !p.v4) return false;
  // With zero bits the loop does not run, so a /0 holds every address of its family.
  for (unsigned i = 0; i < network.bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((p.bytes[i / 8] & mask) != (network.bytes[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace qv
