#pragma once
// Text forms shared by log lines and messages: a quoted text with escapes,
// bytes as lower-case hexadecimal, and the short form of a duration
// ("150ms", "1.2s", "1m30s").
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

std::string quote(std::string_view text);
std::string hexBytes(std::span<const std::uint8_t> bytes);
std::string hexBytes(std::string_view bytes);
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace qv
