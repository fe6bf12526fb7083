/*
 * Answers a browser's requests to show its account, claim a character, log in, create a character
 * and change a password. Each request is tied to a character through the credential derived from
 * its cookie, and a character id of 0 means there is none. Database look-ups run through offload,
 * key derivation goes through the shared password hasher, and account changes are applied by an
 * operation on the world coordinator. Form checks and budget refusals come before the costly
 * derivation, and the write comes last. A successful claim, login or creation replaces the
 * browser's cookie, while a password change leaves it alone.
 */
#include "browser/browser_account.hpp"

#include "browser/browser_character.hpp"
#include "database/bans.hpp"
#include "database/browser_account_rows.hpp"
#include "database/passwordless_pace.hpp"
#include "net/await.hpp"
#include "simulation/account_change.hpp"
#include "task/address_budget.hpp"
#include "web/browser_identity.hpp"
#include "web/guards.hpp"
#include "web/map_player.hpp"
#include "web/router.hpp"
#include "world/browser_account_write.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`; 0 when none.
std::size_t browserAccountUtf8Length(std::string_view s) {
  // The first byte is read at once, so `s` must not be empty.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte's range depends on the lead: after E0 anything below A0 would be an overlong
    // form, as would anything below 90 after F0. After F4 anything above 8F would pass U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// Plus signs become spaces before the escapes are decoded, so a plus sent as an escape survives:
// "a+b%2Bc" becomes "a b+c". An empty result means a malformed escape.
std::optional<std::string> browserAccountDecode(std::string_view raw) {
  std::string plain(raw);
  for (char& c : plain) {
    if (c == '+') c = ' ';
  }
  return unescapePath(plain);
}

// A missing field reads as the empty string. The reference points into `form` or at the static, so
// the form must outlive its use.
const std::string& browserAccountField(const std::map<std::string, std::string, std::less<>>& form,
                                       std::string_view key) {
  static const std::string empty;
  const auto it = form.find(key);
  return it == form.end() ? empty : it->second;
}

// Reads the body within the forms' limit; a body over it, or one that could
// not be read, is an unreadable form (nullopt), a full server is its own answer.
awaitable<std::optional<std::string>> readBrowserAccountBody(httpRequest& req, httpResponse& res, bool& answered) {
  // Callers must test `answered` before the result: nullopt alone means they still have to write
  // the refusal, while `answered` means the 503 is already in place.
  answered = false;
  const error err = co_await readBody(req, browserAccountFormLimit);
  if (err == requestBodiesBusy()) {
    writePlainError(res, 503, browserHasherBusyText);
    answered = true;
    co_return std::nullopt;
  }
  if (err) co_return std::nullopt;
  co_return req.body;
}

// Derives the key on the hasher; a full queue answers 503 (never a wrong
// password), another failure 500. nullopt once answered.
awaitable<std::optional<passwordKey>> browserAccountHash(server& srv, httpRequest& req, httpResponse& res,
                                                         std::string password, std::vector<std::uint8_t> salt) {
  auto queued = queueBrowserHash(srv, req, std::move(password), std::move(salt));
  if (queued) {
    auto key = co_await asyncGet(*queued);
    if (key) co_return *key;
    // A failure of the derivation itself is moved into `queued`, so that it and a refusal to queue
    // share the status choice below.
    queued = fail(key.error());
  }
  if (queued.error() == passwordQueueFull()) {
    writePlainError(res, 503, browserHasherBusyText);
  } else {
    writePlainError(res, 500, queued.error().message());
  }
  co_return std::nullopt;
}

// Reports whether the credential's character is adopted and its name. A missing credential and one
// without a row both get 401, while a failed look-up gets 500, so a database fault is not taken
// for an ended session.
awaitable<void> serveBrowserAccountInfo(server* srv, httpRequest& req, httpResponse& res) {
  res.setHeader("Cache-Control", "no-store");
  const std::string credential = browserCredential(req);
  if (credential.empty()) {
    writePlainError(res, 401, browserSessionEndedText);
    co_return;
  }
  const auto db = srv->db;
  const auto look = [db, credential]() -> result<std::optional<browserAccountRow>> {
    if (!db) return fail(databaseClosed());
    return browserAccountOfCredential(*db, credential);
  };
  const auto found = co_await offload(look);
  if (!found) {
    writePlainError(res, 500, found.error().message());
    co_return;
  }
  if (!*found) {
    writePlainError(res, 401, browserSessionEndedText);
    co_return;
  }
  const bool adopted = (*found)->adopted;
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  // Doubled braces are literal ones in the format string. The name goes through jsonString, which
  // supplies its quotes and escapes.
  res.body = fmt::format("{{\"adopted\":{},\"name\":{},\"visitor\":{}}}\n", adopted ? "true" : "false",
                         jsonString((*found)->name), adopted ? "false" : "true");
}

// The status of an account change's failure.
int browserAccountStatus(const error& err) {
  if (is(err, gameAccessBanned())) return 403;
  if (is(err, browserSessionChanged()) || is(err, browserBadLogin())) return 401;
  if (is(err, browserNameTaken()) || is(err, browserAlreadyAdopted())) return 409;
  return 500;
}

// The password change: one update of the credential's adopted character.
awaitable<void> changeBrowserPassword(server* srv, httpRequest& req, httpResponse& res) {
  bool answered = false;
  const auto body = co_await readBrowserAccountBody(req, res, answered);
  if (answered) co_return;
  if (!body) {
    writePlainError(res, 400, browserPasswordRuleText);
    co_return;
  }
  // The form is judged before any look-up, so a password that breaks the rule costs no database
  // work.
  auto password = checkBrowserPasswordForm(*body);
  if (!password) {
    writePlainError(res, password.error().status, password.error().text);
    co_return;
  }
  const std::string credential = browserCredential(req);
  const auto lookUp = [srv, credential] { return browserPlayerID(*srv, credential); };
  const auto player = co_await offload(lookUp);
  if (!player) {
    writePlainError(res, 500, player.error().message());
    co_return;
  }
  if (*player == 0) {
    writePlainError(res, 401, browserSessionEndedText);
    co_return;
  }
  const auto db = srv->db;
  const auto adoptedLook = [db, id = *player]() -> result<std::optional<bool>> {
    if (!db) return fail(databaseClosed());
    return characterAdopted(*db, id);
  };
  const auto adopted = co_await offload(adoptedLook);
  if (!adopted) {
    writePlainError(res, 500, adopted.error().message());
    co_return;
  }
  // A character without an adoption record is treated like one not yet adopted: there is no
  // password to change.
  if (!adopted->value_or(false)) {
    writePlainError(res, 409, browserAdoptFirstText);
    co_return;
  }
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    co_return;
  }
  const auto key = co_await browserAccountHash(*srv, req, res, std::move(*password), *salt);
  if (!key) co_return;
  // `db` needs no null check here, because the same pointer already passed the one in adoptedLook.
  // The credential goes along with the id, and an empty result is answered as an ended session,
  // which covers a session that changed while the key was being derived.
  const auto store = [db, id = *player, credential, salt = *salt,
                      hash = *key]() -> result<std::optional<std::int64_t>> {
    return storeBrowserPassword(*db, id, credential, salt, blob(hash.begin(), hash.end()));
  };
  const auto stored = co_await offload(store);
  if (!stored) {
    writePlainError(res, 500, stored.error().message());
    co_return;
  }
  if (!*stored) {
    writePlainError(res, 401, browserSessionEndedText);
    co_return;
  }
  res.status = 204;
}

// Handles claim, login and create in one sequence, and hands password changes on. Claim and create
// set a password on a character, whereas login checks one; the branches differ in where the target
// and salt come from, then meet again at the derivation. Each refusal writes its answer and
// returns, and `charge` then gives back any units taken.
awaitable<void> serveBrowserAccount(server* srv, addressBudget* newCharacters, rateCeiling* named, httpRequest& req,
                                    httpResponse& res) {
  res.setHeader("Cache-Control", "no-store");
  const std::string action(req.pathValue("action"));
  if (action == "password") {
    co_await changeBrowserPassword(srv, req, res);
    co_return;
  }
  if (action != accountClaim && action != accountLogin && action != accountCreate) {
    writeNotFound(res);
    co_return;
  }
  const bool login = action == accountLogin;
  bool answered = false;
  const auto body = co_await readBrowserAccountBody(req, res, answered);
  if (answered) co_return;
  if (!body) {
    writePlainError(res, 400, browserFormInvalidText);
    co_return;
  }
  auto form = checkBrowserAccountForm(*body, login);
  if (!form) {
    writePlainError(res, form.error().status, form.error().text);
    co_return;
  }
  std::shared_ptr<character> created;
  // A creation's units, given back unless its character is stored: a
  // request refused later (busy, a session that changed, a name taken
  // meanwhile) spends nothing.
  budgetCharge charge(newCharacters, named, peerIP(browserRemoteAddress(req)), namedCharacterUnits);
  // The creation is read and checked before the budget is touched, so a bad request gets 400
  // without using any units.
  if (action == accountCreate) {
    auto made = browserCreation(*srv, req);
    if (!made) {
      writePlainError(res, 400, made.error().message());
      co_return;
    }
    created = std::make_shared<character>(std::move(*made));
    // Each new character is a stored record and a player id for good: the
    // address's budget is the login port's default characters', and the
    // server's ceiling on named characters stands above it. A name in use
    // is refused by the write and costs the address nothing.
    const auto db = srv->db;
    const auto look = [db, name = form->name]() -> result<bool> {
      if (!db) return fail(databaseClosed());
      return playerNameTaken(*db, name);
    };
    result<bool> taken = false;
    // The name is looked up only to decide on charging, so without a budget or ceiling the query
    // is skipped.
    if (newCharacters || named) taken = co_await offload(look);
    if (!taken) {
      writePlainError(res, 500, taken.error().message());
      co_return;
    }
    budgetRefusal why;
    // A taken name is not refused here; the request goes on uncharged and the write reports the
    // conflict.
    if (!*taken && !charge.take(&why)) {
      writePlainError(res, 503, newCharacterRefusalText(why));
      co_return;
    }
  }
  // Refused before anything is read for it when the address's share of the
  // hasher's queue is taken.
  if (srv->passwordHasher && srv->passwordHasher->fullFor(peerIP(browserRemoteAddress(req)))) {
    writePlainError(res, 503, browserHasherBusyText);
    co_return;
  }
  const std::string credential = browserCredential(req);
  const auto lookUp = [srv, credential] { return browserPlayerID(*srv, credential); };
  const auto current = co_await offload(lookUp);
  if (!current) {
    writePlainError(res, 500, current.error().message());
    co_return;
  }
  // Logging in and creating need no character of this browser's own: a
  // fresh browser (or one whose visitor has not entered the world yet) gets
  // the target's identity directly, and nothing is made for it to give up.
  if (*current == 0 && action == accountClaim) {
    // A claim keeps the browser's current character, so without one there is nothing to claim.
    writePlainError(res, 401, browserSessionEndedText);
    co_return;
  }
  std::uint32_t target = *current;
  // The salt starts at full size so that a login with an unknown name still has one to hand to the
  // hasher.
  std::vector<std::uint8_t> salt(passwordSaltSize, 0);
  blob storedHash;
  if (login) {
    const auto db = srv->db;
    const auto look = [db, name = form->name, &target, &salt, &storedHash]() -> error {
      if (!db) return databaseClosed();
      // Login must not inherit the browser's own character: without this reset an unknown name
      // would leave that one as the target. The closure fills these locals by reference, and they
      // are read only after the co_await returns.
      target = 0;
      auto found = adoptedCharacterNamed(*db, name);
      if (!found) return found.error();
      if (*found) {
        target = (*found)->id;
        salt = std::move((*found)->salt);
        storedHash = std::move((*found)->hash);
      }
      return {};
    };
    if (const error err = co_await offload(look)) {
      writePlainError(res, 500, err.message());
      co_return;
    }
  } else {
    auto fresh = newPasswordSalt();
    if (!fresh) {
      writePlainError(res, 500, fresh.error().message());
      co_return;
    }
    // Claim and create store a new password, so they get a new random salt instead of a stored
    // one.
    salt = std::move(*fresh);
  }
  // An unknown name costs one derivation too, so the answer's time does not
  // tell which names exist.
  const auto key = co_await browserAccountHash(*srv, req, res, form->password, salt);
  if (!key) co_return;
  // An unknown name and a wrong password get the same status and text, so the answer does not tell
  // them apart either.
  if (login && (target == 0 || !passwordKeysEqual(*key, storedHash))) {
    writePlainError(res, 401, browserBadLogin().message());
    co_return;
  }
  // Two tokens are made: the first goes to the browser in its cookie, the second is used only to
  // derive the `abandoned` credential and is never sent. Both are drawn before the change begins,
  // so a failure here leaves the account untouched.
  auto token = newBrowserToken();
  auto abandoned = newBrowserToken();
  if (!token || !abandoned) {
    writePlainError(res, 500, (!token ? token.error() : abandoned.error()).message());
    co_return;
  }
  // The change is shared between this handler and the queued operation, which is how `committed`
  // can be read back afterwards.
  auto change = std::make_shared<browserAccountChange>();
  change->action = action;
  change->current = *current;
  change->target = target;
  change->previous = credential;
  change->credential = browserTokenCredential(*token);
  change->abandoned = browserTokenCredential(*abandoned);
  change->name = form->name;
  // Moving the salt is possible only now, because the derivation above took its own copy.
  change->salt = std::move(salt);
  change->hash = blob(key->begin(), key->end());
  change->created = std::move(created);
  const auto run = [srv, change] {
    return accountOperation(*srv, [srv, change](worldCoordinator& coordinator) {
      return applyBrowserAccountChange(*srv, coordinator, *change);
    });
  };
  const error err = co_await offload(run);
  // This comes before the error check because an operation can store the character and still fail
  // later. Its units must then stay spent, or the address could have the character and the budget
  // back.
  if (change->committed) charge.keep();
  if (err) {
    // A character stored before a later step failed is the browser's: it
    // keeps the cookie that now leads there.
    if (change->committed) setBrowserCookie(res, req, srv->baseURL, *token);
    writePlainError(res, browserAccountStatus(err), err.message());
    co_return;
  }
  setBrowserCookie(res, req, srv->baseURL, *token);
  res.status = 204;
}

}  // namespace

// Pairs are split before decoding, so an escaped "&" or "=" stays inside its field. For
// "name=Ann&&name=Bob" the empty pair is skipped and name is "Ann". A single malformed escape
// rejects the whole form.
std::optional<std::map<std::string, std::string, std::less<>>> parseBrowserForm(std::string_view body) {
  std::map<std::string, std::string, std::less<>> form;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = browserAccountDecode(pair.substr(0, eq));
    // A pair without "=" is a name with an empty value.
    auto value = browserAccountDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    form.emplace(std::move(*name), std::move(*value));  // the first value stays
  }
  return form;
}

std::size_t browserPasswordRunes(std::string_view password) {
  std::size_t runes = 0;
  while (!password.empty()) {
    const std::size_t n = browserAccountUtf8Length(password);
    // An invalid byte counts as one character, which also keeps the loop moving. The bytes C3 A9
    // FF count as 2: one two-byte sequence and one stray byte.
    password.remove_prefix(n == 0 ? 1 : n);
    ++runes;
  }
  return runes;
}

std::expected<browserAccountForm, browserFormRefusal> checkBrowserAccountForm(std::string_view body, bool login) {
  const auto form = parseBrowserForm(body);
  if (!form) return std::unexpected(browserFormRefusal{400, std::string(browserFormInvalidText)});
  const auto name = browserPlayerName(browserAccountField(*form, "name"));
  const std::string& password = browserAccountField(*form, "password");
  // The upper limit is in bytes, while the minimum below is in characters: five two-byte letters
  // are 10 toward the first and 5 toward the second.
  if (!name || password.size() > browserPasswordMaxBytes) {
    return std::unexpected(browserFormRefusal{400, std::string(browserNameRuleText)});
  }
  // Login skips the minimum, so a short password is compared like any other and fails as a bad
  // login, not as a broken rule.
  if (!login && browserPasswordRunes(password) < browserPasswordMinRunes) {
    return std::unexpected(browserFormRefusal{400, std::string(browserPasswordRuleText)});
  }
  return browserAccountForm{*name, password};
}

// An unreadable form and a password outside the limits get the same refusal. A missing field is
// judged as an empty password.
std::expected<std::string, browserFormRefusal> checkBrowserPasswordForm(std::string_view body) {
  const auto form = parseBrowserForm(body);
  const browserFormRefusal refusal{400, std::string(browserPasswordRuleText)};
  if (!form) return std::unexpected(refusal);
  const std::string& password = browserAccountField(*form, "password");
  if (password.size() > browserPasswordMaxBytes || browserPasswordRunes(password) < browserPasswordMinRunes) {
    return std::unexpected(refusal);
  }
  return password;
}

// Submits one derivation under the peer's address, the same key the caller's fullFor test uses,
// and returns the reply to await. Failures to submit are passed on unchanged, so that callers can
// recognize a full queue.
result<reply<result<passwordKey>>> queueBrowserHash(server& srv, const httpRequest& req, std::string password,
                                                    std::vector<std::uint8_t> salt) {
  if (!srv.passwordHasher || !*srv.passwordHasher) return fail(error("the password hasher is not running"));
  auto pending = srv.passwordHasher->submit(std::move(password), std::move(salt), peerIP(browserRemoteAddress(req)));
  if (!pending) return fail(pending.error());
  // The cancel callback holds its own copy of the hasher handle and the job's id, so it does not
  // reach through `srv` when it fires.
  const passwordHasher h = *srv.passwordHasher;
  const std::uint64_t id = pending->id;
  // A request whose client leaves first gives its place back; once answered,
  // withdrawing finds nothing.
  req.cancelled.onClose([h, id] { h.withdraw(id); });
  return pending->done;
}

// The handler keeps a plain pointer, so the server must outlive it.
httpHandler browserAccountInfo(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveBrowserAccountInfo(s, req, res); };
}

// The handler shares ownership of the budget and the ceiling and lends plain pointers to each
// request, so it must outlive the requests it started. Either may be null, and with both null new
// names are not looked up ahead of the write.
httpHandler browserAccount(server& srv, std::shared_ptr<addressBudget> newCharacters,
                           std::shared_ptr<rateCeiling> named) {
  server* s = &srv;
  return [s, newCharacters, named](httpRequest& req, httpResponse& res) {
    return serveBrowserAccount(s, newCharacters.get(), named.get(), req, res);
  };
}

}  // namespace qv
