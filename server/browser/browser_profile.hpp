#pragma once
// Uploads of the browser client's performance profiles: each batch checked,
// compacted to one line of JSON and appended by the profile writer to the
// file of its profiling session. The route sits behind the console's sign-in.
#include "database/profile_writer.hpp"
#include "net/http.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The largest batch an upload may carry.
inline constexpr std::size_t maxProfileBatch = 2 << 20;

// `text` as one JSON value without its insignificant white space; strings
// and numbers keep their exact spelling. nullopt unless `text` is exactly
// one valid JSON value (white space around it allowed).
std::optional<std::string> compactProfileJSON(std::string_view text);

// "POST /admin/browser-profile/{session}": 400 "Invalid profile session"
// unless the session is a lower-case UUID, 413 for a body over
// maxProfileBatch, 400 "Invalid profile JSON", then the writer's result
// (204 without a body on success).
httpHandler browserProfileUpload(profileWriter writer);

}  // namespace qv
