#include "web/status.hpp"

#include "net/await.hpp"
#include "web/content_coding.hpp"
#include "web/html.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/core.h>

namespace qv {

namespace {

std::vector<std::string_view> splitUnderscores(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto u = s.find('_');
    parts.push_back(s.substr(0, u));
    if (u == std::string_view::npos) return parts;
    s.remove_prefix(u + 1);
  }
}

std::string_view sideWord(std::string_view side) {
  if (side == "clan") return "Clan";
  if (side == "syndicate") return "Syndicate";
  if (side == "neut") return "Neutral";
  return "";
}

constexpr std::string_view pageTemplate = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<base href="{base}">
<title>Server status - Tessaly</title>
<style>
body {{ margin: 0; font-family: system-ui, sans-serif; background: #f4f4f1; color: #1d1f21; }}
header {{ display: flex; align-items: center; justify-content: space-between; gap: 1rem;
  padding: 0.75rem 1.25rem; background: #1f2933; color: #f5f7fa; }}
header h1 {{ margin: 0; font-size: 1.4rem; }}
header a {{ color: #f5f7fa; }}
main {{ max-width: 1500px; margin: 0 auto; padding: 1rem 1.25rem; }}
.layout {{ display: grid; grid-template-columns: minmax(0, 1fr) 300px; gap: 1rem; }}
@media (max-width: 800px) {{ .layout {{ grid-template-columns: 1fr; }} }}
.controls {{ display: flex; flex-wrap: wrap; align-items: center; gap: 0.5rem; margin-bottom: 0.5rem; }}
button, select {{ min-height: 44px; font: inherit; }}
button {{ min-width: 44px; }}
a:focus-visible, button:focus-visible, select:focus-visible {{ outline: 3px solid #e6a700; outline-offset: 2px; }}
canvas {{ display: block; width: 100%; height: auto; background: #0d1b2a; }}
aside {{ background: #fff; padding: 0.75rem; border: 1px solid #d9d9d4; }}
aside h2 {{ margin-top: 0; font-size: 1.1rem; }}
.note {{ font-size: 0.9rem; color: #52606d; }}
</style>
<script src="status/map.js" defer></script>
</head>
<body>
<header>
<h1>Server status</h1>
<a href="{base}">Play</a>
</header>
<main>
<p>Find other players on Tessaly. Updates every 5 seconds.</p>
<div class="layout" data-world-map data-server-status>
<section aria-label="Player map">
<div class="controls">
<label>Find zone <select data-map-find><option value="">Choose a zone</option></select></label>
<button type="button" data-map-zoom="1" aria-label="Zoom in">+</button>
<button type="button" data-map-zoom="-1" aria-label="Zoom out">-</button>
<button type="button" data-map-center>Show world</button>
</div>
<p data-map-status role="status">Loading players...</p>
<canvas width="1000" height="480" aria-label="Online player map"></canvas>
<p class="note">Outdoor markers show player positions. Interior markers show the entrance used, not the player's position inside.</p>
</section>
<aside>
<h2 data-status-total>Online players</h2>
<div data-status-roster>Loading...</div>
</aside>
</div>
</main>
</body>
</html>
)html";

awaitable<void> servePage(std::shared_ptr<const sharedDocument> page, httpRequest&, httpResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.sharedBody = std::move(page);
  co_return;
}

// A document of the published list is written again only when the list has
// changed, and while only positions change, at most every 250 ms.
constexpr std::chrono::milliseconds positionRefresh{250};

// Level 6 against 1, on lists of 1,000 players (about 190 KB): 45 KB against
// 52 KB with varied names and positions, 9.3 KB against 12 KB for the
// benchmark's uniform one, for 1.4 to 3.9 ms of compression against 0.9 to 2.
// A document is compressed once and sent to every request until the next
// one, so its bytes weigh more than that time.
constexpr int listGzipLevel = 6;

// A document of the list and its gzip copy (null when zlib failed).
struct playersDocument {
  std::shared_ptr<const sharedDocument> plain;
  std::shared_ptr<const sharedDocument> gzipped;
};

playersDocument sharePlayers(std::string plain) {
  playersDocument made;
  if (std::string gzipped = gzipCompressed(plain, listGzipLevel); !gzipped.empty())
    made.gzipped = shareDocument(std::move(gzipped));
  made.plain = shareDocument(std::move(plain));
  return made;
}

struct playersSource {
  statusWorld world;
  const gameContent* content = nullptr;

  struct cachedDocument {
    std::uint64_t version = 0;
    std::uint64_t membership = 0;
    std::chrono::steady_clock::time_point made{};
    playersDocument body;
  };
  mutable std::mutex mu;
  mutable cachedDocument cache;
  // One document is written at a time: the requests that found the cache
  // stale together wait for it instead of each writing the same document.
  mutable std::mutex renderMu;

  std::optional<playersDocument> cached(const playerListSnapshot& list) const {
    std::lock_guard lock(mu);
    if (!cache.body.plain) return std::nullopt;
    if (cache.version == list.version) return cache.body;
    const bool fresh = std::chrono::steady_clock::now() - cache.made < positionRefresh;
    if (cache.membership == list.membership && fresh) return cache.body;
    return std::nullopt;
  }

  // The document of `list`; blocks on the world directory for players in a private mission world.
  playersDocument render(const playerListSnapshot& list) const {
    std::lock_guard rendering(renderMu);
    {
      // Written while this one waited, from this list or a later one.
      std::lock_guard lock(mu);
      if (cache.body.plain && cache.version >= list.version) return cache.body;
    }
    std::vector<mapPlayer> all;
    if (list.players) {
      all.reserve(list.players->size());
      for (const listedPlayer& p : *list.players) {
        mapPlayer m;
        m.ID = p.id;
        m.Name = p.name;
        m.Title = p.title;
        m.Playfield = p.playfield;
        m.Position = p.position;
        m.Rotation = p.rotation;
        m.Connected = p.connected;
        all.push_back(std::move(m));
      }
    }
    const std::function<std::optional<mapEntrance>(std::uint32_t)> none = [](std::uint32_t) {
      return std::optional<mapEntrance>{};
    };
    playersDocument body = sharePlayers(
        mapPlayersDocument(statusPlayerList(all, *content, world.privateMission ? world.privateMission : none)));
    std::lock_guard lock(mu);
    if (list.version >= cache.version) cache = {list.version, list.membership, std::chrono::steady_clock::now(), body};
    return body;
  }
};

void writePlayersHeaders(httpResponse& res, bool gzipped) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  // Plain and compressed answers alike: which one is sent depends on the header.
  res.setHeader("Vary", "Accept-Encoding");
  if (gzipped) res.setHeader("Content-Encoding", "gzip");
}

awaitable<void> servePlayers(std::shared_ptr<const playersSource> source, httpRequest& req, httpResponse& res) {
  const bool gzip = acceptsGzip(req);
  if (source->world.published) {
    if (std::optional<playerListSnapshot> list = source->world.published()) {
      std::optional<playersDocument> body = source->cached(*list);
      if (!body) {
        const auto render = [source, list = *list] { return source->render(list); };
        body = co_await offload(render);
      }
      // The cached document's own bytes go out: no copy per request.
      const bool compressed = gzip && body->gzipped;
      writePlayersHeaders(res, compressed);
      res.sharedBody = compressed ? std::move(body->gzipped) : std::move(body->plain);
      co_return;
    }
  }
  struct written {
    std::string bytes;
    bool gzipped = false;
  };
  auto read = [source, gzip]() -> result<written> {
    std::vector<mapPlayer> all;
    if (source->world.players) {
      auto players = source->world.players();
      if (!players) return fail(players.error());
      all = std::move(*players);
    }
    const std::function<std::optional<mapEntrance>(std::uint32_t)> none = [](std::uint32_t) {
      return std::optional<mapEntrance>{};
    };
    std::string plain = mapPlayersDocument(
        statusPlayerList(all, *source->content, source->world.privateMission ? source->world.privateMission : none));
    if (!gzip) return written{std::move(plain)};
    // Written for this request alone: compressed only when it is accepted.
    std::string gzipped = gzipCompressed(plain, listGzipLevel);
    if (gzipped.empty()) return written{std::move(plain)};
    return written{std::move(gzipped), true};
  };
  result<written> document = co_await offload(read);
  if (!document) {
    writePlainError(res, 500, "Cannot read online players");
    co_return;
  }
  writePlayersHeaders(res, document->gzipped);
  res.body = std::move(document->bytes);
}

}  // namespace

std::string statusZoneName(const gameContent& content, std::uint32_t playfield) {
  const auto it = content.Playfields.find(playfield);
  if (it == content.Playfields.end() || it->second.Name.empty()) return fmt::format("Playfield {}", playfield);
  const std::string& name = it->second.Name;
  const auto parts = splitUnderscores(name);
  if (parts.size() == 4 && parts[0] == "ord" && parts[1] == "smarket") {
    std::string shop(parts[3]);
    if (!shop.empty()) shop[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shop[0])));
    return fmt::format("{} {} Shop", sideWord(parts[2]), shop);
  }
  std::string out = name;
  for (auto& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

std::vector<mapPlayer> statusPlayerList(
    const std::vector<mapPlayer>& all, const gameContent& content,
    const std::function<std::optional<mapEntrance>(std::uint32_t)>& privateMission) {
  std::vector<mapPlayer> shown;
  for (const auto& p : all) {
    if (!p.Connected) continue;
    mapPlayer entry = p;
    entry.Zone = statusZoneName(content, p.Playfield);
    if (!content.Playfields.contains(p.Playfield)) {
      if (const auto mission = privateMission(p.Playfield)) {
        entry.Zone = fmt::format("Private mission in {} #{}", statusZoneName(content, mission->Playfield), p.Playfield);
        // The mission's entrance stands for the player on the outdoor map
        // when the map knows that playfield; otherwise only where the entry
        // has no entrance of its own.
        if (content.MapCoordinates.Playfields.contains(mission->Playfield) || !entry.Entrance) {
          entry.Entrance = *mission;
        }
      }
    }
    shown.push_back(std::move(entry));
  }
  return shown;
}

std::string statusPageHTML(std::string_view baseURL) {
  return fmt::format(fmt::runtime(pageTemplate), fmt::arg("base", htmlEscape(baseURL)));
}

httpHandler statusPage(std::string baseURL) {
  auto page = shareDocument(statusPageHTML(baseURL));
  return [page](httpRequest& req, httpResponse& res) { return servePage(page, req, res); };
}

httpHandler statusPlayers(statusWorld world, const gameContent& content) {
  auto made = std::make_shared<playersSource>();
  made->world = std::move(world);
  made->content = &content;
  std::shared_ptr<const playersSource> source = std::move(made);
  return [source](httpRequest& req, httpResponse& res) { return servePlayers(source, req, res); };
}

}  // namespace qv
