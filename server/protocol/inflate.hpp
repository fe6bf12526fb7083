#pragma once
// Inflation of the compressed game messages that clients send.
#include "task/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// The most bytes a client's game message may inflate to.
inline constexpr std::size_t inflatedMessageLimit = 1 << 20;

// Inflates one zlib stream (without a preset dictionary). A stream that would
// inflate past `limit` bytes fails with "inflated game message exceeds N
// bytes" before more than that is held; a corrupt or cut-short stream fails
// with zlib's complaint.
result<std::vector<std::uint8_t>> inflateMessage(std::span<const std::uint8_t> compressed,
                                                 std::size_t limit = inflatedMessageLimit);

}  // namespace qv
