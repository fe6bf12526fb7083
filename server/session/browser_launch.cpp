#include "session/browser_launch.hpp"

namespace qv {

std::uint32_t pendingLaunch(browserVisitorList&, const std::string&) {
  // stand-in: replaced by the browser gateway's pending launches
  return 0;
}

result<std::shared_ptr<character>> completeBrowserLaunch(worldCoordinator&, std::uint32_t, const worldClient&) {
  // stand-in: replaced by the browser gateway's launch completion
  return nullptr;
}

}  // namespace qv
