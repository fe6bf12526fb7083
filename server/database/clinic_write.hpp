#pragma once
// The outcome of a stationary clinic's use, stored as one write: the new
// balance, health and nano, and the complete list of running nanos; then
// read back.
#include "database/database_writer.hpp"
#include "stats/active_nano.hpp"
#include "task/clock.hpp"

#include <cstdint>
#include <vector>

namespace qv {

class clinicWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;

  std::uint32_t player = 0;
  std::uint32_t credits = 0;
  std::uint32_t health = 0;
  std::uint32_t nano = 0;
  std::vector<activeNano> effects;
  wallTime now{};
};

}  // namespace qv
