#pragma once
// The text of the game client's server list ("dimensions.txt"): where the
// login server is, its name, the client version it expects and the URL for
// messages. The HTTP route that serves it lives with the route table.
#include "assets/embedded_fs.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The version the classic client expects.
inline constexpr std::string_view classicClientVersion = "11.0";
// The request path (relative to the base URL) of the later client.
inline constexpr std::string_view targetServerListPath = "/target/dimensions.txt";
inline constexpr std::string_view clientVersionPath = "vorlund-assets-14.9.1/version.id";

// The seven lines, each ended by "\r\n".
std::string serverListText(std::string_view version, std::int64_t loginPort, std::int64_t httpPort);

// The later client's version: version.id at the top of the client data tree
// in `assets` (the embedded asset tree), white space removed at both ends.
result<std::string> targetClientVersion(const embeddedFS& assets);

// The server list for a request `path` relative to the base URL: the classic
// version, or for exactly "/target/dimensions.txt" the version.id one. A
// failure to read version.id is returned (the route answers 503 with its
// text).
result<std::string> dimensionList(const embeddedFS& assets, std::string_view path, std::int64_t loginPort,
                                  std::int64_t httpPort);

}  // namespace qv
