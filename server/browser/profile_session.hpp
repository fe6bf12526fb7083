#pragma once
// Ids of client profiling sessions, which name files under logs/profiles/.
#include <string_view>

namespace qv {

// Whether `id` is a lower-case UUID in its text form (8-4-4-4-12 lower-case
// hex digits joined by hyphens) and nothing else, so that it is safe as a
// file name.
bool validProfileSessionID(std::string_view id);

}  // namespace qv
