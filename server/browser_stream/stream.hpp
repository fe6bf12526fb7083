#pragma once
// A resumable browser stream as the zone side sees it.
#include "task/error.hpp"

#include <cstdint>

namespace qv {

struct server;
class browserStream;

// Sets the close code a browser stream reports to its page (4001: another
// connection took over the character), under the stream's lock. Browser
// streams do not exist yet: nothing.
void setStreamStopCode(browserStream& stream, std::uint16_t code);

}  // namespace qv
