#include "movement/sneaking.hpp"

namespace qv {

std::uint32_t features(const character&, wallTime) { return plainFeatures; }

}  // namespace qv
