/*
 * Turns stream messages into values and back. The JSON parsers check only the shape of a message
 * and leave offsets as text, which parseStreamOffset turns into numbers. Frame positions are
 * written and read as big-endian bytes by a matching pair of functions. Malformed input gives
 * nullopt.
 */
#include "browser_stream/stream_protocol.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

namespace qv {

namespace {

// The text of a member that must be a string when present: empty when
// absent or null; nullopt for any other type.
std::optional<std::string> streamTextMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<streamHandshake> parseStreamHandshake(std::string_view text) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto stream = streamTextMember(json, "stream");
  auto received = streamTextMember(json, "received");
  auto acknowledged = streamTextMember(json, "acknowledged");
  if (!stream || !received || !acknowledged) return std::nullopt;
  return streamHandshake{std::move(*stream), std::move(*received), std::move(*acknowledged)};
}

std::optional<streamControl> parseStreamControl(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto received = streamTextMember(json, "received");
  if (!received) return std::nullopt;
  streamControl c;
  c.received = std::move(*received);
  if (const auto it = json.find("close"); it != json.end() && !it->is_null()) {
    // A wrong type rejects the whole message, so a bad "close" is not taken for false.
    if (!it->is_boolean()) return std::nullopt;
    c.close = it->get<bool>();
  }
  return c;
}

std::optional<std::uint64_t> parseStreamOffset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. The largest value, 18446744073709551615, passes: at
    // its last digit 5 the bound is 1844674407370955161, equal to `v`. A last digit of 6 lowers
    // the bound by one and is refused. Leading zeros are allowed.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Doubled braces are fmt's escape for single ones. The number is quoted because a reader that
// keeps JSON numbers as doubles loses exactness above 2^53.
std::string streamAcknowledgement(std::uint64_t received) { return fmt::format("{{\"received\":\"{}\"}}", received); }

// `frame` must hold at least 8 bytes. Position 258 gives six zero bytes, then 1 and 2.
void putStreamFramePosition(std::uint64_t position, std::span<std::uint8_t> frame) {
  for (std::size_t i = 0; i < streamFrameHeader; ++i) frame[i] = static_cast<std::uint8_t>(position >> (56 - 8 * i));
}

std::vector<std::uint8_t> streamFrame(std::uint64_t position, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(streamFrameHeader + payload.size());
  putStreamFramePosition(position, out);
  std::copy(payload.begin(), payload.end(), out.begin() + streamFrameHeader);
  return out;
}

std::optional<std::uint64_t> streamFramePosition(std::span<const std::uint8_t> frame) {
  if (frame.size() < streamFrameHeader) return std::nullopt;
  std::uint64_t v = 0;
  // Each step moves the earlier bytes up by 8 bits: a frame position ending in 1, 2 reads as 1 *
  // 256 + 2 = 258.
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | frame[i];
  return v;
}

}  // namespace qv
