// The login conversation over a stream handed out in pieces, against a small
// world database (one stored player, one banned address). Passwords are not
// derived here: the hasher refuses, so a credential request ends at the
// derivation, after every check of its form.
#include "fuzz_targets.hpp"
#include "stream_input.hpp"

#include "database/database.hpp"
#include "login/login.hpp"
#include "net/io_runtime.hpp"
#include "support/scripted_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>

namespace qv {

namespace {

struct loginWorld {
  worldDatabase world;
  std::shared_ptr<loginServices> services = std::make_shared<loginServices>();
  netRuntime net{1};

  loginWorld() {
    char dirTemplate[] = "/tmp/qv-fuzz-login-XXXXXX";
    if (!::mkdtemp(dirTemplate)) std::abort();
    auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    if (!tree) std::abort();
    openDatabaseOptions o;
    o.migrations = *tree;
    o.dataDir = std::string(dirTemplate) + "/data";
    auto db = openDatabase(world, o);
    if (!db) std::abort();
    if ((*db)->exec("INSERT INTO characters (id, name, playfield) VALUES (101, 'Local Explorer', 950)") ||
        (*db)->exec("INSERT INTO players (id) VALUES (101)") ||
        (*db)->exec("INSERT INTO ip_bans (ip) VALUES ('10.6.6.6')")) {
      std::abort();
    }
    services->db = *db;
    services->admissions = std::make_shared<loginAdmissions>();
    services->worldPort = 7501;
    // Stands in for the world's default characters without storing more.
    services->createSyntheticPlayer = [](bool) -> std::optional<reply<result<userData>>> {
      userData u;
      u.ID = 101;
      u.Name = "Local Explorer";
      u.Playfield = 950;
      u.Level = 1;
      reply<result<userData>> answer;
      answer.set(u);
      return answer;
    };
  }
};

}  // namespace

int fuzzLogin(const std::uint8_t* data, std::size_t size) {
  static loginWorld w;
  auto pieces = streamPieces(data, size);
  // The last bit of the piece size picks the banned address.
  const bool banned = size > 0 && (data[0] & 0x80) != 0;
  auto conn = std::make_shared<testing::scriptedConn>(std::move(pieces), banned ? "10.6.6.6" : "10.1.2.3");
  std::shared_ptr<const loginServices> s = w.services;
  auto done = boost::asio::co_spawn(w.net.context(), loginHandler(s)(conn), boost::asio::use_future);
  (void)done.get();
  // Every reply is whole: a multiple of four bytes.
  if (conn->written().size() % 4 != 0) std::abort();
  return 0;
}

}  // namespace qv
