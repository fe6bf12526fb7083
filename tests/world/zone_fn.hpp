#pragma once
// A command that runs a function on the zone task: shared by the zone tests
// and the zone benchmark.
#include "world/zone_runtime.hpp"

#include <functional>
#include <utility>

namespace qv {

class zoneFn final : public zoneCommand {
 public:
  explicit zoneFn(std::function<error(server&)> f) : f_(std::move(f)) {}
  error execute(server& zone) override { return f_(zone); }

 private:
  std::function<error(server&)> f_;
};

}  // namespace qv
