#pragma once
// Text forms shared by log lines and messages: a quoted text with escapes,
// bytes as lower-case hexadecimal, the short form of a duration ("150ms",
// "1.2s", "1m30s") and of a number; and the one UTF-8 decoder.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

std::string quote(std::string_view text);
std::string hexBytes(std::span<const std::uint8_t> bytes);
std::string hexBytes(std::string_view bytes);
std::string formatDuration(std::chrono::nanoseconds d);

// The shortest decimal text that reads back as the same finite value: plain
// digits while the decimal exponent lies from -4 to 5, otherwise with an
// exponent of at least two digits ("1e-05", "1.5e+06"). The console shows
// stored reals and edits 32-bit floats in this form.
std::string shortestNumberText(double v);
std::string shortestNumberText(float v);

// Decodes the UTF-8 sequence at the start of `s` into `rune` and answers its
// length; 0 when `s` is empty or does not start with a valid sequence (a
// stray or missing continuation byte, an overlong form, a surrogate, or a
// code point above U+10FFFF).
std::size_t decodeUTF8(std::string_view s, char32_t& rune);

}  // namespace qv
