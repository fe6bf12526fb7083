#pragma once
// The browser's account menu: GET /browser-account (who am I) and POST
// /browser-account/{action} with claim (name and password for the visitor
// being played), login (switch to a named character), create (a new named
// character from a creation form) and password (change an adopted
// character's password). Claim, login and create are one account change
// each (simulation/account_change.*); the password change is one update.
#include "database/password_hasher.hpp"
#include "net/http.hpp"
#include "task/error.hpp"
#include "task/reply.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct server;
class addressBudget;
class rateCeiling;

// The most a form of these routes may hold.
inline constexpr std::size_t browserAccountFormLimit = 4096;
// The longest password accepted, in bytes, and the fewest characters a new one has.
inline constexpr std::size_t browserPasswordMaxBytes = 1024;
inline constexpr std::size_t browserPasswordMinRunes = 5;

// The fixed answers of the account and creation routes.
inline constexpr std::string_view browserSessionEndedText = "Your browser session has ended. Reconnect to continue.";
inline constexpr std::string_view browserFormInvalidText = "Invalid account form.";
inline constexpr std::string_view browserNameRuleText =
    "Use a name of 4-12 letters or digits, with at least four initial letters and digits only at the end, and a "
    "password up to 1024 bytes.";
inline constexpr std::string_view browserPasswordRuleText =
    "Use a password of at least 5 characters and at most 1024 bytes.";
inline constexpr std::string_view browserAdoptFirstText = "Adopt this visitor before changing its password.";
inline constexpr std::string_view browserHasherBusyText = "Server busy. Please try again later.";

// A URL-encoded form's first value of each field ("+" is a blank); nullopt
// when a name or value holds a malformed escape.
std::optional<std::map<std::string, std::string, std::less<>>> parseBrowserForm(std::string_view body);

// The characters of a password: Unicode code points, each byte that does
// not start a valid UTF-8 sequence counting as one.
std::size_t browserPasswordRunes(std::string_view password);

// A refused form: the status and the answer's text.
struct browserFormRefusal {
  int status = 400;
  std::string text;
};

// The name and password of an account or creation form.
struct browserAccountForm {
  std::string name;  // normalised
  std::string password;
};

// Checks an account or creation form (`login` skips the five-character
// minimum): unreadable, a name the rule refuses or a password over 1024
// bytes, a password under five characters.
std::expected<browserAccountForm, browserFormRefusal> checkBrowserAccountForm(std::string_view body, bool login);

// Checks the password form of a password change.
std::expected<std::string, browserFormRefusal> checkBrowserPasswordForm(std::string_view body);

// Queues a password derivation on the server's hasher under the browser's
// address (the queue the logins share, so one address cannot crowd out the
// others), withdrawn when the request is cancelled. passwordQueueFull() when
// there is no room.
result<reply<result<passwordKey>>> queueBrowserHash(server& srv, const httpRequest& req, std::string password,
                                                    std::vector<std::uint8_t> salt);

// GET /browser-account.
httpHandler browserAccountInfo(server& srv);
// POST /browser-account/{action} (the cross-origin and ban checks stand in front).
// A creation spends a named character's units of the browser address's
// budget of new characters first (`newCharacters`, the login port's; null:
// none) and one of the server's ceiling on named characters (`named`; null:
// none): when either refuses the answer is 503 with newCharacterRefusalText;
// a creation that stores nothing gives them back. Login and create need no
// stored character of the browser's own; claim does.
httpHandler browserAccount(server& srv, std::shared_ptr<addressBudget> newCharacters = nullptr,
                           std::shared_ptr<rateCeiling> named = nullptr);

}  // namespace qv
