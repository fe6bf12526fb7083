#include "browser_stream/stream.hpp"

namespace qv {

// stand-in: replaced by browser streams
void setStreamStopCode(browserStream&, std::uint16_t) {}

}  // namespace qv
