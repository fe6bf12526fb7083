#pragma once
// The terminals of insurance and after death: resurrection scanners (insure
// the experience, set the resurrection point), reclaim terminals and the
// fixed teleporter from playfield 800 to 152. Zone task only.
#include "task/error.hpp"
#include "world/state.hpp"

#include <memory>
#include <span>

namespace qv {

// A terminal use that no other terminal feature took: checked (current
// client, words, rising sequence) by `handleTerminalUse`; always answered.
error useInsuranceTerminal(server& zone, const std::shared_ptr<worldClient>& client, character& c,
                           std::span<const std::uint8_t> message);

}  // namespace qv
