#pragma once
// The frame of every console page: the document head (base element, title,
// the one style sheet), the header with the navigation bar and the logout
// button, and the opening of `main`; and the page's ending.
//
// A page handler writes, in order: adminPageStart, its own content through an
// htmlWriter on `res.body`, then adminPageEnd. Links and form actions in the
// content are relative ("admin/players/12"): the base element, set to the
// server's base URL, makes them absolute under any base URL.
#include "web/page.hpp"

#include <string_view>

namespace qv {

// The navigation labels, in bar order; a page passes one as its section.
inline constexpr std::string_view sectionGeneral = "General";
inline constexpr std::string_view sectionMap = "Map";
inline constexpr std::string_view sectionPlayers = "Players";
inline constexpr std::string_view sectionIPBans = "IP bans";
inline constexpr std::string_view sectionItems = "Items";
inline constexpr std::string_view sectionSQL = "SQL";
inline constexpr std::string_view sectionAdmins = "Admins";

// Sets the content type ("text/html; charset=utf-8") and writes the head,
// the opening body and, when `section` is not empty, the header with the
// navigation bar (the link labelled `section` marked as the current page);
// always "<main>". The status is left to the caller.
void adminPageStart(pageResponse& res, std::string_view baseURL, std::string_view title, std::string_view section);

// "</main></body></html>".
void adminPageEnd(pageResponse& res);

// The inline style sheet (also for tests and pages that check selectors).
std::string_view consoleStyleSheet();

}  // namespace qv
