// The browser's account and creation forms. The first byte picks the form:
// 0 mod 3 a claim or creation form, 1 a login form, 2 a password change;
// the rest is the body. Whatever a form accepts must follow the name and
// password rules, and a creation form is only ever refused with a text.
#include "fuzz_targets.hpp"

#include "browser/browser_account.hpp"
#include "browser/browser_character.hpp"
#include "gamedata/load.hpp"
#include "world/world_services.hpp"

#include <cstdlib>
#include <string>

namespace qv {

namespace {

void checkAccountName(const std::string& name) {
  if (name.size() < 4 || name.size() > 12) std::abort();
  if (browserPlayerName(name) != name) std::abort();  // the stored form is a fixed point
}

}  // namespace

int fuzzAccountForm(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 3;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (kind == 2) {
    const auto password = checkBrowserPasswordForm(body);
    if (password &&
        (password->size() > browserPasswordMaxBytes || browserPasswordRunes(*password) < browserPasswordMinRunes))
      std::abort();
    if (!password && password.error().text != browserPasswordRuleText) std::abort();
    return 0;
  }
  const bool login = kind == 1;
  const auto form = checkBrowserAccountForm(body, login);
  if (form) {
    checkAccountName(form->name);
    if (form->password.size() > browserPasswordMaxBytes) std::abort();
    if (!login && browserPasswordRunes(form->password) < browserPasswordMinRunes) std::abort();
  } else if (form.error().status != 400 || form.error().text.empty()) {
    std::abort();
  }
  if (login) return 0;
  // Without training grounds a creation form can only be refused.
  worldServices services;
  services.content = &gameData();
  httpRequest req;
  req.body = std::string(body);
  const auto created = browserCreation(services, req);
  if (created || created.error().message().empty()) std::abort();
  return 0;
}

}  // namespace qv
