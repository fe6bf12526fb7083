// The credential payload: a parsed form always accounts for every byte.
#include "fuzz_targets.hpp"

#include "login/login.hpp"
#include "net/framing.hpp"

#include <cstdlib>

namespace qv {

int fuzzCredentials(const std::uint8_t* data, std::size_t size) {
  const auto creds = parseLoginCredentials(std::span(data, size));
  if (creds && minimumPacketLength + 8 + creds->name.size() + creds->password.size() != size) std::abort();
  return 0;
}

}  // namespace qv
