#pragma once
// The identity types the session's small messages share; the message types
// themselves are in protocol/message_types.hpp, included here for the files
// that read both.
#include "protocol/message_types.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>

namespace qv {}  // namespace qv
