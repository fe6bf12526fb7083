#pragma once
// The browser client's files: the game page at the root of the base URL and
// every client file below "wasm/", cross-origin isolated (the client runs
// threads over shared memory), with validators that change exactly when the
// delivered bytes do.
#include "assets/embedded_fs.hpp"
#include "net/http.hpp"
#include "task/error.hpp"
#include "world/world_services.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The page's placeholder for the base URL, the target of its base element.
inline constexpr std::string_view baseURLPlaceholder = "__QV_BASE_URL__";

struct browserClientFiles {
  embeddedFS assets;   // the asset tree; the client is its "client/"
  std::string digest;  // the client digest (clientDigest())
  std::string baseURL;
};

// The quoted "sha256" of "game.wasm.br" in the build record (JSON; member
// names other than file names match without regard to case). A record that
// cannot be read or decoded is its error; one without that file is
// "Missing published WASM hash".
result<std::string> publishedWasmTag(std::string_view buildRecord);

// The handler of "GET /{$}" and "GET /wasm/": the page ("", "/" or
// "index.html"; its base URL filled in, refused with 503 while the world is
// full for this browser through `services`' player limit: a request that
// accepts text/html gets the page as the refusal's body, which then tells
// the person so, any other the plain text), "game.wasm" as the stored
// "game.wasm.br" with Content-Encoding br, and every other client file as
// stored. `services` may be null (no player limit).
httpHandler browserClient(std::shared_ptr<const worldServices> services, browserClientFiles files);

}  // namespace qv
