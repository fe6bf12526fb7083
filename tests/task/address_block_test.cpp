// Address blocks and the unit of per-address bounds.
#include "task/address_block.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Text that is no address comes back unchanged from four of the functions, and the empty string
// stays empty, so callers may pass any key.
TEST(AddressBlock, IPv4By24Or16IPv6By64Or56Or48Or32AndOtherTextAsItIs) {
  struct row {
    const char* ip;
    const char* block;
    // Differs from `block` for IPv4 only: the whole address there, the same /64 for IPv6.
    const char* boundKey;
    // The /24 again for IPv4, but the wider /48 for IPv6.
    const char* site;
    // Empty for IPv4 and for other text, which have no such level. A /56 cuts inside the fourth
    // group: 1ff keeps its high byte and gives 100, while 2 and 3 both give 0.
    const char* household;
    const char* provider;
  };
  // Neighbouring rows differ in one group, to show which levels part: 1:2 and 1:3 have their own
  // /64s but share the /56, /48 and /32.
  const row rows[] = {
      {"192.0.2.77", "192.0.2.0/24", "192.0.2.77", "192.0.2.0/24", "", "192.0.0.0/16"},
      {"192.1.2.77", "192.1.2.0/24", "192.1.2.77", "192.1.2.0/24", "", "192.1.0.0/16"},
      {"::ffff:192.0.2.77", "192.0.2.0/24", "192.0.2.77", "192.0.2.0/24", "",
       "192.0.0.0/16"},  // mapped: the IPv4 address
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64", "2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8:1::/56",
       "2001:db8::/32"},
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2::/64", "2001:db8:1:2::/64", "2001:db8:1::/48",
       "2001:db8:1::/56", "2001:db8::/32"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64", "2001:db8:1:3::/64", "2001:db8:1::/48", "2001:db8:1::/56",
       "2001:db8::/32"},
      {"2001:db8:1:1ff::1", "2001:db8:1:1ff::/64", "2001:db8:1:1ff::/64", "2001:db8:1::/48", "2001:db8:1:100::/56",
       "2001:db8::/32"},
      {"2001:db9:2:3::1", "2001:db9:2:3::/64", "2001:db9:2:3::/64", "2001:db9:2::/48", "2001:db9:2::/56",
       "2001:db9::/32"},
      {"2001:db8:2:3::1", "2001:db8:2:3::/64", "2001:db8:2:3::/64", "2001:db8:2::/48", "2001:db8:2::/56",
       "2001:db8::/32"},
      {"::1", "::/64", "::/64", "::/48", "::/56", "::/32"},
      {"\x01thread 4", "\x01thread 4", "\x01thread 4", "\x01thread 4", "", "\x01thread 4"},
      {"", "", "", "", "", ""},
  };
  // A failed expectation doesn't stop the loop; the address printed with it tells the row.
  for (const row& r : rows) {
    EXPECT_EQ(addressBlock(r.ip), r.block) << r.ip;
    EXPECT_EQ(addressBoundKey(r.ip), r.boundKey) << r.ip;
    EXPECT_EQ(addressSiteBlock(r.ip), r.site) << r.ip;
    EXPECT_EQ(addressHouseholdBlock(r.ip), r.household) << r.ip;
    EXPECT_EQ(addressProviderBlock(r.ip), r.provider) << r.ip;
  }
}

}  // namespace
}  // namespace qv
