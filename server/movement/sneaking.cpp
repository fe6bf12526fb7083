#include "movement/sneaking.hpp"

namespace qv {

// stand-in: replaced by sneaking
std::uint32_t features(const character&, wallTime) { return plainFeatures; }

}  // namespace qv
