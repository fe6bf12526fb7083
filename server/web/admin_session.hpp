#pragma once
// The administrator session cookie and the stored form of its token, shared
// by the gate and the console's sign-in pages.
#include <array>
#include <cstdint>
#include <string_view>

namespace qv {

// The administrator session cookie.
inline constexpr std::string_view adminCookieName = "qv_admin";

// The stored form of a session token: its SHA-256 digest.
std::array<std::uint8_t, 32> sessionTokenHash(std::string_view token);

}  // namespace qv
