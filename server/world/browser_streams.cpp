#include "world/browser_streams.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "browser_stream/stream_registry.hpp"
#include "world/state.hpp"

#include <algorithm>

namespace qv {

std::shared_ptr<browserStreamRegistry> browserStreams(server& srv) {
  std::call_once(srv.browserStreamsOnce, [&srv] {
    srv.browserStreamService = std::make_shared<browserStreamRegistry>(*srv.clock, streamDetachedLife);
  });
  return srv.browserStreamService;
}

void replaceBrowserStreams(server& srv, const std::vector<std::uint32_t>& characters) {
  if (characters.empty()) return;
  const auto registry = browserStreams(srv);
  if (!registry) return;
  registry->submit([&characters](browserStreamMap& streams) {
    for (const auto& [id, stream] : streams) {
      if (std::find(characters.begin(), characters.end(), stream->character) != characters.end()) {
        stream->stop(streamTakenOver);
      }
    }
  });
}

void stopBrowserStreams(server& srv) {
  // A registry never made is never made from now on: the once-only
  // initialiser is used up with nothing, which also reads the handle safely.
  std::call_once(srv.browserStreamsOnce, [] {});
  if (const auto registry = srv.browserStreamService) registry->stop();
}

}  // namespace qv
