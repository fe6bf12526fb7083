#pragma once
// Stand-ins for operations that other work delivers. Each body does the least
// its contract asks; when the real operation lands, its stand-in here is
// deleted and its callers stay as they are.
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
