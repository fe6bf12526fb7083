/*
 * Writes the HTML that surrounds a console page's own content. adminPageStart appends everything
 * up to the opening of main to the response body, the page handler appends its content to the same
 * body, and adminPageEnd closes what is still open. The navigation table and the style sheet are
 * constants, so the text in the response body is the only thing the calls share. That makes their
 * order matter: content written before the start would land ahead of the doctype.
 */
#include "console/page_frame.hpp"

#include "console/html_writer.hpp"

#include <array>
#include <utility>

namespace qv {

namespace {

// The order here is the order of the bar, and the links are relative to the base element. The
// array's size is written out: a further entry needs a larger number, and a number larger than the
// list would add a link without text or target.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> consoleNavigation = {{
    {sectionGeneral, "admin"},
    {sectionMap, "admin/map"},
    {sectionPlayers, "admin/players"},
    {sectionIPBans, "admin/ip-bans"},
    {sectionItems, "admin/items"},
    {sectionSQL, "admin/sql"},
    {sectionAdmins, "admin/admins"},
}};

// Selectors pages rely on: section and .cards boxes, forms, sticky table
// headers, .login, .muted, .error, pre, .item-icon, details, and the map page.
constexpr std::string_view consoleStyle = R"css(
:root{--bg:#eef2f7;--fg:#1d2633;--line:#cbd3df;--link:#1f5fae;--head:#17202c;--shade:#e3e9f1}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
a{color:var(--link)}
header{display:flex;flex-wrap:wrap;align-items:center;gap:.4rem 1rem;padding:.5rem 1rem;background:var(--head);color:#fff}
header strong{font-size:1.05rem;margin-right:.5rem}
header nav{display:flex;flex-wrap:wrap;gap:.25rem}
header nav a{color:#d8e4f5;text-decoration:none;padding:.35rem .6rem;border-radius:4px}
header nav a[aria-current=page]{background:#2f6fbf;color:#fff}
header nav a:hover{background:#2a3647}
header form{margin-left:auto}
header button{min-height:36px;background:#3a4658}
main{padding:1rem 1.25rem;max-width:1600px;overflow-x:auto}
section,.cards>*{background:#fff;border:1px solid var(--line);border-radius:6px;padding:.8rem 1rem;margin:0 0 1rem}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(150px,1fr));gap:.8rem;margin-bottom:1rem}
.cards strong{display:block;font-size:1.6rem;font-weight:700}
form label{display:inline-block;margin:.25rem .75rem .25rem 0}
input,select,textarea,button{font:inherit;border:1px solid var(--line);border-radius:4px;padding:.35rem .5rem}
button{background:var(--link);color:#fff;border-color:transparent;min-height:44px;padding:.35rem 1rem;cursor:pointer}
button:disabled{opacity:.5;cursor:not-allowed}
:focus-visible{outline:3px solid #f0a020;outline-offset:2px}
textarea{font-family:ui-monospace,"SFMono-Regular",Consolas,monospace;width:100%}
table{width:100%;border-collapse:collapse;background:#fff}
th,td{border:1px solid var(--line);padding:.3rem .5rem;text-align:left;vertical-align:top}
th{background:var(--shade);position:sticky;top:0}
.login{max-width:430px;margin:2rem auto}
.login label{display:block;margin:.5rem 0}
.login input{display:block;width:100%;margin-top:.2rem}
.muted{color:#667085}
.error{color:#8b1a1a;white-space:pre-wrap}
pre{white-space:pre-wrap;overflow-wrap:anywhere}
.item-icon{display:inline-block;width:32px;height:32px;vertical-align:middle}
details{margin:.5rem 0}
summary{cursor:pointer;font-weight:600}
.map-page{display:flex;flex-direction:column;height:100vh}
.map-page [data-world-map]{flex:1;display:flex;flex-direction:column;min-height:0}
.map-page [data-world-map] canvas{flex:1;min-height:0}
canvas[data-map-canvas]{width:100%;height:max(320px,calc(100vh - 310px))}
.map-page [hidden]{display:none}
@media (max-width:600px){main{padding:.5rem}section,.cards>*{padding:.5rem}canvas[data-map-canvas]{height:60vh}}
)css";

}  // namespace

// The view points at a constant that lives as long as the program, so callers may keep it.
std::string_view consoleStyleSheet() { return consoleStyle; }

void adminPageStart(pageResponse& res, std::string_view baseURL, std::string_view title, std::string_view section) {
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  htmlWriter w(res.body);
  // The base element stands ahead of every relative link, because it only helps the URLs that
  // follow it. The style sheet is passed in a wrapper, not as a plain string: browsers do not
  // decode character references inside a style element, so an escaped ">" would break selectors
  // such as ".cards>*".
  w.print(
      "<!doctype html><html lang='en'><head><meta charset='utf-8'>"
      "<meta name='viewport' content='width=device-width, initial-scale=1'>"
      "<base href='{}'><title>{} - DU Zurar</title><style>{}</style></head><body>",
      baseURL, title, trustedHTML{consoleStyle});
  // An empty section leaves out the whole header, so such a page has neither navigation nor a
  // logout button.
  if (!section.empty()) {
    w.raw("<header><strong>DU Zurar</strong><nav aria-label='Main navigation'>");
    for (const auto& [label, link] : consoleNavigation) {
      // Labels are compared by their text. A section that matches no label still gets the bar,
      // with no link marked as current.
      w.print("<a href='{}'{}>{}</a>", link, trustedHTML{label == section ? " aria-current='page'" : ""}, label);
    }
    // Logging out changes stored state, so it is a form sent with POST and not a link that a
    // browser might fetch ahead.
    w.raw("</nav><form method='post' action='admin/logout'><button>Log out</button></form></header>");
  }
  // Opened with or without the header, so the one ending in adminPageEnd fits both cases.
  w.raw("<main>");
}

// Closes main, body and html, the three elements adminPageStart leaves open. Content must have
// closed its own elements by then.
void adminPageEnd(pageResponse& res) { res.body += "</main></body></html>"; }

}  // namespace qv
