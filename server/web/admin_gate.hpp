#pragma once
// The administrator gate in front of the console's route table: security
// headers on every answer, the login page without a session, and otherwise a
// valid session cookie (only the token's SHA-256 is stored).
#include "database/sql.hpp"
#include "net/http.hpp"
#include "task/clock.hpp"
#include "web/admin_session.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct server;

// The value of the first cookie of that name in the request's Cookie
// headers, nullopt when it has none.
std::optional<std::string> requestCookie(const httpRequest& req, std::string_view name);

// Whether `token` names a session of an existing administrator that ends
// after `now` (Unix seconds); a failing query is its error.
result<bool> adminSessionValid(database& db, std::string_view token, std::int64_t now);

// What the gate needs of the server.
struct adminGate {
  std::shared_ptr<database> db;
  std::string baseURL;
  const qv::clock* clock = &systemClock();
  httpHandler login;    // "/admin/login", any method, without a session
  httpHandler console;  // the console's route table
};

// The gate: sets "Cache-Control" "no-store", "X-Content-Type-Options"
// "nosniff", "X-Frame-Options" "DENY" and "Referrer-Policy" "same-origin";
// hands "/admin/login" to `login`; otherwise, with a valid session, runs
// `console`; without one, GET and HEAD are redirected (303) to the login page
// and other methods get 401 "Administrator login required". A failing session
// query is 500 with its text.
httpHandler adminAuth(adminGate gate);

}  // namespace qv
