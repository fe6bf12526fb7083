#include "session/browser_launch.hpp"

#include "world/browser_visitors.hpp"

namespace qv {

std::uint32_t pendingLaunch(browserVisitorList& visitors, const std::string& credential) {
  return visitors.lookup(credential);
}

result<std::shared_ptr<character>> completeBrowserLaunch(worldCoordinator&, std::uint32_t, const worldClient&) {
  // stand-in: replaced by the browser gateway's launch completion
  return nullptr;
}

}  // namespace qv
