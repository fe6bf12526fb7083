/*
 * Turns raw values into the text used in log lines and messages, building each result in a new
 * string and keeping no state between calls. The quoting code walks its input with the UTF-8
 * decoder, whose answer of 0 marks a byte to be escaped alone, and then picks an escape or the
 * character itself. Durations split into whole units and pass their decimal part through one
 * helper that works in integers, so no rounding creeps in. Numbers are first written in scientific
 * form, and the exponent found there decides which form is returned.
 */
#include "task/text.hpp"

#include <fmt/core.h>

#include <charconv>

namespace qv {

// Writes rune only on success. The lead byte gives the length and the top bits, and each
// continuation byte adds six more: E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC with
// length 3.
std::size_t decodeUTF8(std::string_view s, char32_t& rune) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t r;
  if (b < 0x80) {
    rune = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    r = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  // Indexed by sequence length, so the first two slots are never used. C0 80 decodes to 0, which
  // is below 0x80, and is refused as overlong.
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < minimum[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

namespace {
// Whether a character is shown as itself: not a control, separator, format
// or private-use character, nor a non-character.
bool printable(std::uint32_t r) {
  if (r < 0xA0) return r >= 0x20 && r < 0x7F;
  // The mask matches the last two code points of every plane, such as 0xFFFF and 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x1680:
    case 0x180E:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}
}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t n = decodeUTF8(text.substr(i), rune);
    const std::uint32_t r = rune;
    // The loop never decodes an empty rest, so 0 means invalid bytes. Only one byte is consumed,
    // which lets decoding pick up again at the very next one.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (!printable(r)) {
          out += r < 0x10000 ? fmt::format("\\u{:04x}", r) : fmt::format("\\U{:08x}", r);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string hexBytes(std::string_view bytes) {
  return hexBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string fraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // The remainder has lost its leading zeros and gets them back here: 1050 with prec 3 leaves
    // 50, padded to 050, trimmed to 05, and the result is 1.05.
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating the smallest 64-bit value would overflow, so one is added before the negation and
  // again after it, in unsigned arithmetic.
  const std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fraction(u, 3) + "\u00b5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t secsTotal = u / 1'000'000'000ULL;
    const std::uint64_t nanos = u % 1'000'000'000ULL;
    const std::uint64_t hours = secsTotal / 3600;
    const std::uint64_t minutes = (secsTotal / 60) % 60;
    const std::uint64_t secs = secsTotal % 60;
    // Seconds and nanoseconds are joined again so the fraction stays with the seconds:
    // 90,500,000,000 ns leaves 30 s and 500,000,000 ns, written as 30.5s after 1m.
    std::string s = fraction(secs * 1'000'000'000ULL + nanos, 9) + "s";
    if (hours > 0) {
      // Zero minutes are kept once there are hours, so exactly one hour reads 1h0m0s.
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + s;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + s;
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

template <typename F>
std::string shortestText(F v) {
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = s.find('e');
  int exponent = 0;
  // from_chars takes a minus sign but not a plus sign, so the plus is stepped over. The value must
  // be finite, since the text of an infinity has no exponent to find.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  // 100000 has exponent 5 and goes on to plain digits, while 1000000 has 6 and stays 1e+06. The
  // view points into buf, so it is copied out before buf is written again.
  if (exponent < -4 || exponent >= 6) return std::string(s);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

}  // namespace

std::string shortestNumberText(double v) { return shortestText(v); }
// Kept apart from the double form because widening changes the shortest text: 0.1f would come out
// as 0.10000000149011612.
std::string shortestNumberText(float v) { return shortestText(v); }

}  // namespace qv
