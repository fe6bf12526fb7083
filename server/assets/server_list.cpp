/*
 * Builds the server list text from a client version and two ports, choosing the version by request
 * path. A fixed version needs no file, so a failed read of the version file affects one path
 * alone.
 */
#include "assets/server_list.hpp"

#include <fmt/core.h>

namespace qv {

namespace {
constexpr std::string_view loopback = "127.0.0.1";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // The subtraction cannot wrap, since a non-space character exists here. For " 14.9\n" first is 1
  // and the last match 4, giving length 4.
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}
}  // namespace

std::string serverListText(std::string_view version, std::int64_t loginPort, std::int64_t httpPort) {
  return fmt::format(
      "STARTINFO\r\n"
      "connect={}\r\n"
      "description=Local Tessaly\r\n"
      "version={}\r\n"
      "ports={}\r\n"
      "url=http://{}:{}/messages\r\n"
      "ENDINFO\r\n",
      loopback, version, loginPort, loopback, httpPort);
}

result<std::string> targetClientVersion(const embeddedFS& assets) {
  auto content = assets.readFile(clientVersionPath);
  if (!content) return fail(content.error());
  return std::string(trimSpace(*content));
}

result<std::string> dimensionList(const embeddedFS& assets, std::string_view path, std::int64_t loginPort,
                                  std::int64_t httpPort) {
  // The match is exact: a different case or a trailing slash gets the classic version.
  if (path != targetServerListPath) return serverListText(classicClientVersion, loginPort, httpPort);
  auto version = targetClientVersion(assets);
  if (!version) return fail(version.error());
  return serverListText(*version, loginPort, httpPort);
}

}  // namespace qv
