#pragma once
// The handlers of the console's pages, one file each; console_routes.cpp puts
// them in the route table. Each reads the server's handles at request time.
#include "console/console_auth.hpp"
#include "net/http.hpp"

#include <memory>
#include <string_view>

namespace qv {

struct server;

// "/admin/login" (GET, HEAD, POST): the sign-in page, and the set-up of the
// first administrator while there is none.
httpHandler adminLoginPage(server& srv, std::shared_ptr<setupTokenBox> setup);
// Writes the sign-in or set-up page with the given status.
void writeAdminLoginPage(httpResponse& res, std::string_view baseURL, bool setup, std::string_view username,
                         std::string_view errorText, int status, bool askSetupToken);

// POST "/admin/logout".
httpHandler adminLogout(server& srv);
// GET "/admin/admins".
httpHandler adminAccountsPage(server& srv);
// GET and POST "/admin/admins/new".
httpHandler createAdminPage(server& srv);
// GET and POST "/admin/admins/{admin}".
httpHandler changeAdminPasswordPage(server& srv);
// GET and POST "/admin/sql".
httpHandler sqlPage(server& srv);
// GET and POST "/admin/players/{character}/password".
httpHandler changePlayerPasswordPage(server& srv);

}  // namespace qv
