#include "app/connection_seams.hpp"

#include "session/synthetic_player.hpp"
#include "world/state.hpp"

namespace qv {

std::shared_ptr<const loginServices> loginServicesOf(const server& srv) {
  auto s = std::make_shared<loginServices>();
  s->tasks = srv.tasks;
  s->admissions = srv.loginAdmissions;
  s->worldPort = static_cast<std::uint16_t>(srv.worldPort);
  if (srv.db) {
    s->db = srv.db;
    if (srv.passwordHasher) s->hasher = *srv.passwordHasher;
    s->createSyntheticPlayer = [writer = srv.databaseWriter, tables = srv.statTables](bool waitForRoom) {
      return submitSyntheticPlayer(writer, tables, waitForRoom);
    };
  }
  return s;
}

connHandler loginConnectionHandler(server& srv) {
  // The view is built per connection: the registry is made after the handler.
  return [&srv](std::shared_ptr<netConn> conn) { return loginHandler(loginServicesOf(srv))(std::move(conn)); };
}

connHandler worldConnectionHandler(server& srv) {
  return [&srv](std::shared_ptr<netConn> conn) { return holdRegisteredConnection(srv.tasks, std::move(conn)); };
}

}  // namespace qv
