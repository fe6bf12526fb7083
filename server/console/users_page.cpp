// The list of every stored player character with its live state.
#include "console/admin_table.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/console_rows.hpp"
#include "database/value_forms.hpp"
#include "gamedata/load.hpp"
#include "web/admin_players.hpp"
#include "world/state.hpp"
#include "world/world_services.hpp"

#include <array>
#include <chrono>
#include <map>

namespace qv {

namespace {

// The order is shared with the cells and with `row.values` in playerRows: a new column has to be
// added at the same position in all three, and the array size raised.
constexpr std::array<std::string_view, 8> playerListHeaders = {
    "ID", "Name", "Title", "Status", "Last IP address", "Last connected", "Connected time", "Zone"};

// One player as the database has it. In playerRows the name, title and playfield give way to the
// live ones; the address and both connection fields are shown as stored.
struct storedPlayerRow {
  std::uint32_t id = 0;
  std::string name;
  std::string title;
  std::uint32_t playfield = 0;
  std::string lastAddress;
  std::int64_t connectedSeconds = 0;
  std::string lastConnected;  // as stored
};

}  // namespace

// Whole units, with hours as the largest: 59 gives "59s", 60 gives "1m0s", 3725 gives "1h2m5s" and
// 90000 gives "25h0m0s". Negative input counts as 0.
std::string playerDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{}m{}s", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Text that cannot be parsed and the zero time both show as "-". Rounding down to the second and
// then to the day keeps the clock part between 00:00:00 and 23:59:59, even for times before 1970.
// The year comes first and the parts are zero-padded, so comparing two such texts also compares
// their times.
std::string playerLastConnected(std::string_view stored) {
  const auto t = parseDatabaseTime(stored);
  if (!t || *t == wallTime{}) return "-";
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*t);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(seconds - day);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

namespace {

// Joins the live players to the stored ones by ID. The stored rows lead: they set the order, and a
// live player without a stored row is not listed. The first failure of either source ends the call
// without any rows.
result<std::vector<adminTableRow>> playerRows(server& srv) {
  auto online = adminPlayers(srv);
  if (!online) return fail(online.error());
  // The pointers refer into `online`, which must stay unchanged for as long as this map is used.
  std::map<std::uint32_t, const mapPlayer*> live;
  for (const mapPlayer& p : *online) live[p.ID] = &p;
  if (!srv.db) return fail(errorf("database is closed"));
  std::vector<storedPlayerRow> stored;
  const error err = forEachStoredPlayer(*srv.db, [&stored](const statement& row) -> error {
    storedPlayerRow r;
    // The targets follow the column order of the query behind forEachStoredPlayer; the two have to
    // change together.
    if (error e = row.scan(r.id, r.name, r.title, r.playfield, r.lastAddress, r.connectedSeconds, r.lastConnected))
      return e;
    stored.push_back(std::move(r));
    return {};
  });
  if (err) return fail(err);

  const auto& playfields = gameTables(srv).Playfields;
  std::vector<adminTableRow> rows;
  rows.reserve(stored.size());
  for (storedPlayerRow& r : stored) {
    bool connected = false;
    // Being in the live list is not the same as being connected: the entry's own flag decides the
    // status, though its name, title and playfield are used either way.
    if (const auto found = live.find(r.id); found != live.end()) {
      const mapPlayer& p = *found->second;
      r.name = p.Name;
      r.title = p.Title;
      r.playfield = p.Playfield;
      connected = p.Connected;
    }
    std::string zoneName;
    if (const auto pf = playfields.find(r.playfield); pf != playfields.end()) zoneName = pf->second.Name;
    // The number is shown even when the playfield is not in the tables and its name is left empty.
    std::string zone = fmt::format("{} ({})", zoneName, r.playfield);
    std::string status = connected ? "Connected" : "Offline";
    std::string address = r.lastAddress.empty() ? "-" : r.lastAddress;
    std::string last = playerLastConnected(r.lastConnected);
    std::string shown(shownName(r.name));
    adminTableRow row;
    htmlWriter w(row.markup);
    // The markup has to be written first, since building the values moves the same strings away.
    w.print(
        "<tr><td>{}</td><td><a href='admin/players/{}'>{}</a></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td></tr>",
        r.id, r.id, shown, r.title, status, address, last, playerDuration(r.connectedSeconds), zone);
    // The connected time sorts by its seconds while it shows a duration.
    row.values = {std::to_string(r.id),
                  std::move(shown),
                  std::move(r.title),
                  std::move(status),
                  std::move(address),
                  std::move(last),
                  std::to_string(r.connectedSeconds),
                  std::move(zone)};
    rows.push_back(std::move(row));
  }
  return rows;
}

void servePlayers(server* srv, const pageRequest& req, pageResponse& res) {
  // The rows are gathered before the page is begun, so a failure can still be answered with a
  // plain 500.
  auto rows = playerRows(*srv);
  if (!rows) {
    writePlainError(res, 500, rows.error().message());
    return;
  }
  res.status = 200;
  adminPageStart(res, srv->baseURL, "Players", sectionPlayers);
  htmlWriter w(res.body);
  w.raw("<h1>Players</h1>");
  // After a deletion: which player went (an id only: nothing of it is left to name).
  if (const auto deleted = decimalNumberOf(queryValues(req).get("deleted"))) {
    w.print("<p role='status'>Player {} was deleted.</p>", *deleted);
  }
  adminFilter(w, req);
  adminTable(w, req, playerListHeaders, std::move(*rows));
  adminPageEnd(res);
}

}  // namespace

page usersPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { servePlayers(&s, req, res); }};
}

}  // namespace qv
