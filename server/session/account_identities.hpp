#pragma once
// A zone's part in a browser account change: the command that holds the zone
// while the change is written, and the identities it then applies to the
// characters it owns.
#include "task/error.hpp"
#include "world/browser_account_write.hpp"
#include "world/zone_change.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

struct server;

// Applies each identity whose character this server holds: the live and the
// saved profile's credential (and with `rename` the name, clearing the
// title), the presence mark of a zone, the chat presence, and the end of the
// character's world client's trade; a client that is not a browser stream is
// disconnected (streams are ended with their close code afterwards).
void applyAccountIdentities(server& s, const std::vector<accountIdentity>& identities);

// Holds one zone for an account change. It first checks that the zone still
// owns every one of `players` (characterChangedZone() otherwise) and that
// `current`, when it is here, still plays under `previous`
// (browserSessionChanged()); then it takes part in the change through
// `part` (world/zone_change.hpp), whose apply step the change hands over.
class accountParticipant final : public zoneCommand {
 public:
  accountParticipant(std::vector<std::uint32_t> players, std::uint32_t current, std::string previous,
                     std::shared_ptr<zoneParticipant> part)
      : players(std::move(players)), current(current), previous(std::move(previous)), part(std::move(part)) {}
  error execute(server& zone) override;

  const std::vector<std::uint32_t> players;
  const std::uint32_t current;
  const std::string previous;
  const std::shared_ptr<zoneParticipant> part;
};

// Ends the browser streams of the characters a change moved (close code 4001).
void replaceAccountStreams(server& s, const browserAccountChange& change);

}  // namespace qv
