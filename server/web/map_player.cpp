/*
 * Builds the JSON of map players by hand. The string and float writers are the base, the entry
 * writer combines them, and the document writer appends entry after entry to one buffer. Free text
 * has to go through jsonString, because the entry format adds no quotes or escapes of its own.
 */
#include "web/map_player.hpp"

#include "task/text.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/core.h>

namespace qv {

namespace {

// A value that is not finite becomes null in its place, so the array keeps N elements.
template <std::size_t N>
std::string floats(const std::array<float, N>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    out += jsonFloat(values[i]);
  }
  return out + "]";
}

}  // namespace

std::string jsonString(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    // A byte below 0x80 is a whole character in UTF-8 and needs no decoding.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = decodeUTF8(text, cp);
    // Only one byte is dropped after a failed decode, so that valid text right behind it is still
    // read.
    if (n == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    // JSON allows these two raw, but older JavaScript ends a line at them inside a string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += text.substr(0, n);
    }
    text.remove_prefix(n);
  }
  return out + "\"";
}

std::string jsonFloat(float value) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back as the same float, from the exponent
  // form; the plain form is written from those digits, since the library's
  // fixed form prints every digit of a large value exactly.
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(r.ptr - buffer));
  const float magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, which would print it as "0e+00"; below it comes out as
  // "0".
  if (magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f)) {
    std::string out(sci);
    // "1e-07" reads as "1e-7".
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // std::from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // 1.5e-03 has digits "15" and point -2, which gives "0." + "00" + "15".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1.5e+03 has point 4 and two digits, so two zeros follow: "1500".
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 1.234e+01 has point 2 and splits into "12.34".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// Appends one entry, so that the document is written into one buffer.
void appendMapPlayerJSON(std::string& out, const mapPlayer& p) {
  // Doubled braces are literal ones to fmt. The object is left open here so that the optional
  // entrance can follow; the last append closes it.
  fmt::format_to(
      std::back_inserter(out),
      R"({{"id":{},"name":{},"title":{},"playfield":{},"zone":{},"position":{},"rotation":{},"connected":{})", p.ID,
      jsonString(p.Name), jsonString(p.Title), p.Playfield, jsonString(p.Zone), floats(p.Position), floats(p.Rotation),
      p.Connected ? "true" : "false");
  if (p.Entrance) {
    fmt::format_to(std::back_inserter(out), R"(,"entrance":{{"playfield":{},"position":{}}})", p.Entrance->Playfield,
                   floats(p.Entrance->Position));
  }
  out += '}';
}

}  // namespace

std::string mapPlayerJSON(const mapPlayer& p) {
  std::string out;
  appendMapPlayerJSON(out, p);
  return out;
}

std::string mapPlayersDocument(const std::vector<mapPlayer>& players) {
  std::string out = R"({"players":[)";
  // The reserve is an estimate per entry, not a limit; longer entries make the buffer grow.
  out.reserve(players.size() * 256);
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (i > 0) out += ',';
    appendMapPlayerJSON(out, players[i]);
  }
  out += "]}\n";
  return out;
}

}  // namespace qv
