/*
 * Serves the browser client's own files from the "client" directory of the asset tree, with the
 * start page and the WASM module handled apart from the rest. serveClient maps the request path to
 * a file name and sends the page through a handler that may refuse it when the world is full;
 * other files are not subject to that limit. The page has its base URL filled in on each request,
 * and the module's entity tag is read from the build record. The returned handler owns the shared
 * state, which the page handlers inside it reach only through weak pointers.
 */
#include "browser/browser_client.hpp"

#include "browser/tree_path.hpp"
#include "net/await.hpp"
#include "web/html.hpp"
#include "web/player_limit_guard.hpp"
#include "web/router.hpp"
#include "web/serve_content.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace qv {

namespace {

constexpr std::string_view clientPageName = "index.html";
constexpr std::string_view wasmName = "game.wasm.br";

// A member of a JSON object whose name equals `name` without regard to case.
const nlohmann::json* memberFolded(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The first match in the object's own order is taken when several keys differ only in case.
    if (sameHeaderWord(it.key(), name)) return &it.value();
  }
  return nullptr;
}

struct clientState {
  browserClientFiles files;
  httpHandler page;  // the page behind the player limit
};

void setIsolation(httpResponse& res) {
  res.setHeader("Cross-Origin-Opener-Policy", "same-origin");
  res.setHeader("Cross-Origin-Embedder-Policy", "require-corp");
  res.setHeader("Cache-Control", "no-cache");
}

std::string hexOf(std::string_view bytes) {
  std::string out;
  // Two digits for each byte keep quotes and other special characters of a base URL out of the
  // entity tag: "a/" becomes "612f".
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The page with its base URL filled in; nullopt once a failure is answered.
std::optional<std::string> filledPage(const clientState& st, httpResponse& res) {
  auto bytes = st.files.assets.readFile(fmt::format("client/{}", clientPageName));
  if (!bytes) {
    // A page that is gone or a directory is not there; the rest is a read failure.
    if (is(bytes.error(), fileNotExist()) || st.files.assets.isDir("client/index.html")) {
      writeNotFound(res);
    } else {
      writePlainError(res, 500, bytes.error().message());
    }
    return std::nullopt;
  }
  // The URL goes into HTML, so it is escaped once here and the result is used at every
  // placeholder.
  const std::string escaped = htmlEscape(st.files.baseURL);
  std::string page;
  page.reserve(bytes->size());
  std::string_view rest = *bytes;
  // The search resumes behind each placeholder and never looks at inserted text, so a base URL
  // that contained the placeholder could not make the loop run on.
  for (auto at = rest.find(baseURLPlaceholder); at != std::string_view::npos; at = rest.find(baseURLPlaceholder)) {
    page.append(rest.substr(0, at));
    page.append(escaped);
    rest.remove_prefix(at + baseURLPlaceholder.size());
  }
  page.append(rest);
  return page;
}

awaitable<void> servePage(std::shared_ptr<const clientState> st, httpRequest& req, httpResponse& res) {
  auto filled = filledPage(*st, res);
  if (!filled) co_return;
  // The validator changes with the base URL written into the page.
  const std::string etag = fmt::format("\"{}-{}-{}\"", st->files.digest, clientPageName, hexOf(st->files.baseURL));
  auto page = std::make_shared<std::string>(std::move(*filled));
  const std::string_view view = *page;
  // The view points into the heap string. Handing over the shared pointer moves only the pointer,
  // so the view stays valid for as long as serveContent's side keeps the string.
  serveContent(req, res, clientPageName, etag, view, std::move(page));
}

// Whether the request's Accept header names text/html: a browser opening
// the page, not a program that reads the answer's text.
bool acceptsHTML(const httpRequest& req) {
  std::string_view accept = req.header("Accept");
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    if (sameHeaderWord(trimHeaderSpace(range.substr(0, range.find(';'))), "text/html")) return true;
  }
  return false;
}

// A full world refuses the page with 503: a browser gets the page itself
// under that status, which says so in its own frame; other clients keep the
// plain refusal.
awaitable<void> serveFullPage(std::shared_ptr<const clientState> st, httpRequest& req, httpResponse& res) {
  if (!acceptsHTML(req)) co_return;
  // filledPage writes its failures to this scratch response, so a page that cannot be read leaves
  // the plain refusal in res untouched.
  httpResponse answer;
  auto page = filledPage(*st, answer);
  if (!page) co_return;
  // Only the body and its type are replaced; the status of the refusal is kept.
  res.clearBody();
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(*page);
}

awaitable<void> serveClient(std::shared_ptr<const clientState> st, httpRequest& req, httpResponse& res) {
  // Set ahead of every branch, so none of the answers below has to set these headers itself.
  setIsolation(res);
  std::string name = requestPath(req);
  // "/wasm/app.js" becomes "app.js", and a bare "/wasm/" becomes empty, which the next line turns
  // into the page.
  if (name.starts_with("/wasm/")) name.erase(0, 6);
  if (name.empty() || name == "/") name = clientPageName;
  // The plain module name stands for the stored Brotli file, so both names lead to the same bytes
  // and headers.
  if (name == "game.wasm") name = wasmName;
  if (!validTreePath(name)) {
    writeNotFound(res);
    co_return;
  }
  if (name == clientPageName) {
    // The page must go through this handler, since reading it like the other files would skip the
    // player limit and leave the placeholders unfilled.
    co_await st->page(req, res);
    co_return;
  }
  const std::string path = "client/" + name;
  auto bytes = st->files.assets.readFile(path);
  if (!bytes) {
    writeNotFound(res);
    co_return;
  }
  std::string etag;
  if (name == wasmName) {
    auto record = st->files.assets.readFile("client/build.json");
    if (!record) {
      writePlainError(res, 500, record.error().message());
      co_return;
    }
    auto tag = publishedWasmTag(*record);
    if (!tag) {
      writePlainError(res, 500, tag.error().message());
      co_return;
    }
    etag = std::move(*tag);
    res.setHeader("Content-Type", "application/wasm");
    // The bytes are sent as stored, so the browser has to be told to decompress them before it
    // compiles the module.
    res.setHeader("Content-Encoding", "br");
  } else {
    // The digest is part of each of these tags, so a new digest makes the browser's cached copies
    // stale together.
    etag = fmt::format("\"{}-{}\"", st->files.digest, name);
  }
  serveContent(req, res, name, etag, *bytes);
}

}  // namespace

result<std::string> publishedWasmTag(std::string_view buildRecord) {
  // Exceptions are switched off for the parse; bad input comes back as a discarded value, which is
  // tested next.
  const auto record = nlohmann::json::parse(buildRecord, nullptr, false);
  if (record.is_discarded()) return fail(errorf("build record: invalid JSON"));
  if (!record.is_object()) return fail(errorf("build record: not a JSON object"));
  const nlohmann::json* files = memberFolded(record, "files");
  if (files != nullptr && !files->is_null() && !files->is_object()) {
    return fail(errorf("build record: \"files\" is not an object"));
  }
  // A null "files" counts as missing, not as a wrong type. The module's own key must match
  // exactly, unlike "files" and "sha256", whose case is ignored.
  if (files == nullptr || files->is_null() || !files->contains(std::string(wasmName))) {
    return fail(errorf("Missing published WASM hash"));
  }
  const nlohmann::json& entry = (*files)[std::string(wasmName)];
  if (!entry.is_object()) return fail(errorf("build record: the entry of {} is not an object", wasmName));
  const nlohmann::json* sha = memberFolded(entry, "sha256");
  if (sha != nullptr && !sha->is_null() && !sha->is_string()) {
    return fail(errorf("build record: the sha256 of {} is not a text", wasmName));
  }
  const std::string hash = sha != nullptr && sha->is_string() ? sha->get<std::string>() : std::string();
  return fmt::format("\"{}\"", hash);
}

httpHandler browserClient(std::shared_ptr<const worldServices> services, browserClientFiles files) {
  auto st = std::make_shared<clientState>();
  st->files = std::move(files);
  // The state owns the page handler, so a strong pointer captured in it would form a cycle and the
  // state would never be freed.
  std::weak_ptr<const clientState> self = st;
  httpHandler page = [self](httpRequest& req, httpResponse& res) {
    // A named value: a temporary argument of a coroutine is destroyed twice by g++ 12.
    const std::shared_ptr<const clientState> locked = self.lock();
    return servePage(locked, req, res);
  };
  httpHandler refused = [self](httpRequest& req, httpResponse& res) {
    const std::shared_ptr<const clientState> locked = self.lock();
    return serveFullPage(locked, req, res);
  };
  // Without services there is no player count to check, and the page is served directly.
  st->page = services ? playerLimitCheck(std::move(services), std::move(page), std::move(refused)) : std::move(page);
  std::shared_ptr<const clientState> shared = std::move(st);
  // This handler holds the strong reference, and serveClient takes a copy of it, so the weak
  // pointers can still be locked while a page is requested.
  return [shared](httpRequest& req, httpResponse& res) { return serveClient(shared, req, res); };
}

}  // namespace qv
