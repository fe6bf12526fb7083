/*
 * Takes a browser from a chosen name and password to a stored character in two requests that meet
 * in the coordinator's browserCreations map. The POST checks the form, hashes the password and
 * writes name, salt and hash into the browser's pending entry; the WebSocket conversation reads
 * them back when its create packet arrives. Each request notes the entry's serial when it starts
 * and looks the entry up by that serial later, so a creation replaced in between counts as ended.
 * The pending entries are touched only inside accountOperation callbacks, which the coroutines run
 * through offload.
 */
#include "browser/browser_creation.hpp"

#include "browser/browser_account.hpp"
#include "browser/browser_character.hpp"
#include "database/browser_account_rows.hpp"
#include "database/passwordless_pace.hpp"
#include "database/users.hpp"
#include "gamedata/load.hpp"
#include "net/await.hpp"
#include "net/framing.hpp"
#include "net/websocket.hpp"
#include "protocol/bytes.hpp"
#include "session/visitor_names.hpp"
#include "simulation/account_change.hpp"
#include "task/log.hpp"
#include "task/address_budget.hpp"
#include "web/browser_identity.hpp"
#include "world/browser_account_write.hpp"
#include "world/world_runtime.hpp"

namespace qv {

const error& creationNotStarted() {
  static const error e("Start character creation first.");
  return e;
}

const error& creationEnded() {
  static const error e("Character creation has ended. Start again to continue.");
  return e;
}

namespace {

// Where the game's own creator puts a new character: the neutral training
// ground, facing along the z axis.
constexpr std::uint32_t nativeCreationPlayfield = 4604;
constexpr vec3 nativeCreationPosition{190.0f, 1.52f, 200.0f};
constexpr quaternion nativeCreationRotation{0.0f, 1.0f, 0.0f, 0.0f};

// The fixed part of a creation request and where its name starts.
constexpr std::size_t creationFixedLength = 89;
// The name's length word sits just before it, at 45. The fixed 89 bytes are these 49 plus 40 after
// the name: seven words up to the second block's length, then head index, height and build.
constexpr std::size_t creationNameAt = 49;

// What a conversation needs to know of its browser.
struct creationSession {
  std::uint32_t player = 0;
  std::uint64_t serial = 0;  // the pending creation it started with
};

// The browser's player and its pending creation, inside a world operation.
result<creationSession> creationSessionOf(worldCoordinator& coordinator, const std::string& credential) {
  auto player = browserPlayerID(coordinator, credential);
  if (!player) return fail(player.error());
  // A credential without a player is reported as a changed session (401) before the pending
  // creation is looked at, so the missing-creation answer (409) goes only to a browser that has a
  // player.
  if (*player == 0) return fail(browserSessionChanged());
  const auto it = coordinator.browserCreations.find(credential);
  if (it == coordinator.browserCreations.end() || !it->second) return fail(creationNotStarted());
  return creationSession{*player, it->second->serial};
}

// The pending creation of `credential` when it is still the one with `serial`.
browserCredentials* creationEntry(worldCoordinator& coordinator, const std::string& credential, std::uint64_t serial) {
  // The map owns the entry, so the pointer is good only within the world operation that asked for
  // it; look it up again in the next one. A caller holding serial 7 gets null once the entry has
  // been replaced by one with serial 8.
  const auto it = coordinator.browserCreations.find(credential);
  if (it == coordinator.browserCreations.end() || !it->second || it->second->serial != serial) return nullptr;
  return it->second.get();
}

// Conflicts with the state of the creation or the name give 409, a lost session 401, and whatever
// else arrives, database errors included, 500.
int creationStatus(const error& err) {
  if (is(err, browserSessionChanged())) return 401;
  if (is(err, creationNotStarted()) || is(err, creationEnded()) || is(err, browserNameTaken())) return 409;
  return 500;
}

// The session of a creation request, as a world operation.
result<creationSession> lookUpCreation(server& srv, const std::string& credential) {
  // Starts as a failure so that no path can hand out a default session as a valid one; the
  // callback overwrites it.
  result<creationSession> found = fail(creationNotStarted());
  const error err = accountOperation(srv, [&](worldCoordinator& coordinator) -> error {
    found = creationSessionOf(coordinator, credential);
    return found ? error{} : found.error();
  });
  if (err) return fail(err);
  return found;
}

// The cheap checks come first: body, form and session must all pass before a password hash is
// queued. The entry is written in a second world operation once the hash is ready.
awaitable<void> servePrepareBrowserCreation(server* srv, httpRequest& req, httpResponse& res) {
  res.setHeader("Cache-Control", "no-store");
  const error readErr = co_await readBody(req, browserAccountFormLimit);
  // A shortage of room for request bodies is the server's state and gives 503; other read errors
  // count as a bad form.
  if (readErr == requestBodiesBusy()) {
    writePlainError(res, 503, browserHasherBusyText);
    co_return;
  }
  if (readErr) {
    writePlainError(res, 400, browserFormInvalidText);
    co_return;
  }
  const auto form = checkBrowserAccountForm(req.body, false);
  if (!form) {
    writePlainError(res, form.error().status, form.error().text);
    co_return;
  }
  const std::string credential = browserCredential(req);
  const auto first = [srv, credential] { return lookUpCreation(*srv, credential); };
  const auto session = co_await offload(first);
  if (!session) {
    writePlainError(res, creationStatus(session.error()), session.error().message());
    co_return;
  }
  // Hashed between the two operations, so that no world operation waits for it.
  auto salt = newPasswordSalt();
  if (!salt) {
    writePlainError(res, 500, salt.error().message());
    co_return;
  }
  auto queued = queueBrowserHash(*srv, req, form->password, *salt);
  result<passwordKey> key = queued ? co_await asyncGet(*queued) : fail(queued.error());
  if (!key) {
    // A full hash queue is a passing condition and gets the same 503 text as busy request bodies;
    // other hashing failures are 500.
    if (key.error() == passwordQueueFull()) {
      writePlainError(res, 503, browserHasherBusyText);
    } else {
      writePlainError(res, 500, key.error().message());
    }
    co_return;
  }
  // Time has passed while the hash ran, so the player and the serial are checked again here. A
  // browser that changed player meanwhile gets 401, one whose creation was replaced gets 409.
  const auto second = [srv, credential, s = *session, name = form->name, salt = *salt, hash = *key] {
    return accountOperation(*srv, [&](worldCoordinator& coordinator) -> error {
      auto player = browserPlayerID(coordinator, credential);
      if (!player) return player.error();
      if (*player != s.player) return browserSessionChanged();
      browserCredentials* entry = creationEntry(coordinator, credential, s.serial);
      if (!entry) return creationEnded();
      if (!coordinator.db) return databaseClosed();
      // An early answer for the person filling in the form. Nothing is written to the database
      // here, so createNativeCharacter has to ask again before it stores the character.
      auto taken = playerNameTaken(*coordinator.db, name);
      if (!taken) return taken.error();
      if (*taken) return browserNameTaken();
      // Written together and only after every check, so a refused form leaves the entry's earlier
      // values alone. A non-empty hash is what createNativeCharacter later takes as the sign that
      // this step was done.
      entry->name = name;
      entry->salt = salt;
      entry->hash = blob(hash.begin(), hash.end());
      return {};
    });
  };
  if (const error err = co_await offload(second)) {
    writePlainError(res, creationStatus(err), err.message());
    co_return;
  }
  // Returns the name exactly as the entry now holds it; the create packet's normalised name must
  // equal it.
  res.setHeader("X-QV-Creation-Name", form->name);
  res.status = 204;
}

awaitable<error> writeCreationPacket(netConn& conn, const std::vector<std::uint8_t>& packet) {
  co_return co_await conn.write(packet);
}

// The creator's conversation on one socket. None when the client ends the
// stream at a packet boundary.
awaitable<error> serveNativeCreation(server* srv, netConn& conn, std::uint32_t player, std::string credential,
                                     std::uint64_t serial, addressBudget* newCharacters, std::string ip,
                                     rateCeiling* named) {
  // Stays 0 until this socket has stored a character. It is the only id that select accepts, and
  // the answer to a repeated create.
  std::uint32_t createdID = 0;
  for (;;) {
    auto packet = co_await readPacket(conn);
    if (!packet) co_return packet.error() == endOfStream() ? error{} : packet.error();
    const std::span<const std::uint8_t> bytes(*packet);
    // The same offset at which creationPacket writes the opcode of the server's packets; the
    // payload follows at 20.
    const std::uint32_t opcode = getU32(bytes, 16);
    tracef("Creation C2S opcode=0x{:02x} length={}", opcode, bytes.size());
    std::vector<std::uint8_t> answer;
    switch (opcode) {
      case creationOpcode::hello: {
        const std::string_view text = creationChallenge;
        std::vector<std::uint8_t> body(text.begin(), text.end());
        // The text goes out with a terminating zero: 32 characters make a body of 33 bytes and a
        // length field of 53, padded to 56 on the wire.
        body.push_back(0);
        answer = creationPacket(creationOpcode::challenge, body);
        break;
      }
      case creationOpcode::listRequest:
        answer = creationWordPacket(creationOpcode::emptyList, 0);
        break;
      case creationOpcode::nameRequest: {
        const auto look = [srv, credential, serial]() -> result<std::string> {
          std::string name;
          const error err = accountOperation(*srv, [&](worldCoordinator& coordinator) -> error {
            if (const browserCredentials* entry = creationEntry(coordinator, credential, serial)) name = entry->name;
            return {};
          });
          if (err) return fail(err);
          return name;
        };
        auto name = co_await offload(look);
        if (!name) co_return name.error();
        // A missing or replaced creation is no error at this point: the lookup leaves the name
        // empty and a random one is offered. The create packet is where such a conversation is
        // refused, with sessionEnded.
        if (name->empty()) *name = randomVisitorName(*srv->random);
        answer = creationNamePacket(*name);
        break;
      }
      case creationOpcode::create: {
        // A client that repeats its create gets the same id again, without a second character or a
        // second charge to the budget.
        if (createdID != 0) {
          answer = creationWordPacket(creationOpcode::created, createdID);
          break;
        }
        // Copied without the header, since the work runs through offload; the offsets in
        // parseNativeCreationRequest count from here.
        std::vector<std::uint8_t> payload(bytes.begin() + 20, bytes.end());
        const auto make = [srv, player, credential, serial, payload = std::move(payload), newCharacters, ip, named] {
          return createNativeCharacter(*srv, player, credential, serial, payload, newCharacters, ip, named);
        };
        nativeCreationOutcome outcome = co_await offload(make);
        // The cause of an internal failure goes to the log only, and the client sees the malformed
        // reason. The conversation stays open, so it may send another create.
        if (outcome.err) {
          logf("Creating browser character: {}", outcome.err.message());
          outcome.reason = creationRefusal::malformed;
        }
        if (outcome.reason != 0) {
          answer = creationWordPacket(creationOpcode::refused, outcome.reason);
        } else {
          createdID = outcome.id;
          answer = creationWordPacket(creationOpcode::created, createdID);
        }
        break;
      }
      case creationOpcode::select:
        // The packet is exactly the 20-byte header and one word with the id. A mismatch ends the
        // conversation instead of drawing a refusal packet.
        if (bytes.size() != 24 || createdID == 0 || getU32(bytes, 20) != createdID) {
          co_return error("invalid created character selection");
        }
        answer = creationWorldAddressPacket(createdID, static_cast<std::uint16_t>(srv->worldPort));
        break;
      default:
        co_return errorf("unimplemented creation opcode 0x{:02x}", opcode);
    }
    if (error err = co_await writeCreationPacket(conn, answer)) co_return err;
  }
}

// The session is looked up before the upgrade, while an HTTP status can still be sent. Once the
// socket is accepted, failures of the conversation are logged and the socket is closed.
awaitable<void> serveBrowserCreate(server* srv, std::shared_ptr<addressBudget> newCharacters,
                                   std::shared_ptr<rateCeiling> named, httpRequest& req, httpResponse& res) {
  const std::string ip = peerIP(browserRemoteAddress(req));
  const std::string credential = browserCredential(req);
  const auto first = [srv, credential] { return lookUpCreation(*srv, credential); };
  const auto session = co_await offload(first);
  if (!session) {
    writePlainError(res, creationStatus(session.error()), session.error().message());
    co_return;
  }
  // The accept function is empty when the request cannot be upgraded, so it must be tested before
  // the call.
  if (!req.acceptWebSocket) {
    writePlainError(res, 426, "Upgrade Required");
    co_return;
  }
  const auto accepted = co_await req.acceptWebSocket(webSocketOffer{});
  if (!accepted) co_return;
  const std::shared_ptr<webSocket> ws = *accepted;
  // Holds its own reference to the socket, so the server's task set can call it whatever this
  // coroutine is doing.
  const cancelFunc closeNow = [ws] { ws->closeNow(); };
  serviceEntry entry = co_await asyncEnter(srv->tasks, closeNow);
  // When the task set does not accept the entry, the conversation is skipped but the socket is
  // still closed below.
  if (entry.accepted) {
    const std::shared_ptr<netConn> conn = ws->byteStream();
    // The plain pointers to the budget and the ceiling stay valid because this coroutine's own
    // shared pointers live until it ends.
    const error err = co_await serveNativeCreation(srv, *conn, session->player, credential, session->serial,
                                                   newCharacters.get(), ip, named.get());
    if (err) logf("Browser creation connection: {}", err.message());
  }
  ws->closeNow();
  co_await ws->closed();
}

}  // namespace

std::vector<std::uint8_t> creationPacket(std::uint32_t opcode, std::span<const std::uint8_t> body) {
  // The length field counts header and body but not the padding: a body of 7 bytes gives 27 in the
  // field and a buffer of 28. The field has 16 bits, so a body must not exceed 65515 bytes.
  const std::size_t length = 20 + body.size();
  std::vector<std::uint8_t> out(paddedLength(length), 0);
  putU16(out, 0, 1);
  putU16(out, 2, 1);
  putU16(out, 4, 1);
  putU16(out, 6, static_cast<std::uint16_t>(length));
  putU32(out, 8, 1);
  putU32(out, 12, 0);
  putU32(out, 16, opcode);
  std::copy(body.begin(), body.end(), out.begin() + 20);
  return out;
}

// The name follows a 16-bit length and has no terminator: a name of four characters makes a body
// of 6 bytes and a length field of 26.
std::vector<std::uint8_t> creationNamePacket(std::string_view name) {
  std::vector<std::uint8_t> body(2 + name.size());
  putU16(body, 0, static_cast<std::uint16_t>(name.size()));
  std::copy(name.begin(), name.end(), body.begin() + 2);
  return creationPacket(creationOpcode::name, body);
}

std::vector<std::uint8_t> creationWordPacket(std::uint32_t opcode, std::uint32_t value) {
  std::vector<std::uint8_t> body(4);
  putU32(body, 0, value);
  return creationPacket(opcode, body);
}

std::vector<std::uint8_t> creationWorldAddressPacket(std::uint32_t id, std::uint16_t worldPort) {
  std::vector<std::uint8_t> body(18, 0);
  putU32(body, 0, id);
  body[4] = 127;
  body[5] = 0;
  body[6] = 0;
  body[7] = 1;
  putU16(body, 8, worldPort);
  return creationPacket(creationOpcode::worldAddress, body);
}

std::expected<nativeCreationRequest, std::uint32_t> parseNativeCreationRequest(std::span<const std::uint8_t> p) {
  const auto malformed = std::unexpected(creationRefusal::malformed);
  // Must come before the fixed values are read, as it makes every offset below 89 valid.
  if (p.size() < creationFixedLength) return malformed;
  if (getU32(p, 0) != 4 || p[8] != 0x61 || getU32(p, 37) != 4) return malformed;
  const std::uint32_t n = getU32(p, 45);
  // Bounding n first keeps the sum small; the size test then covers the name and all fixed words
  // behind it. A name of 6 needs at least 95 bytes.
  if (n < 4 || n > 12 || p.size() < creationFixedLength + n) return malformed;
  const std::string_view requested(reinterpret_cast<const char*>(p.data() + creationNameAt), n);
  auto name = browserPlayerName(requested);
  if (!name) return std::unexpected(creationRefusal::nameRefused);
  nativeCreationRequest r;
  r.name = std::move(*name);
  const std::size_t at = creationNameAt + n;  // the breed
  r.breed = getU32(p, at);
  r.sex = getU32(p, at + 4);
  r.profession = getU32(p, at + 8);
  const std::uint64_t l1 = getU32(p, at + 16);
  // The subtraction cannot wrap, because the size was checked against both terms above. The bound
  // also keeps the second length word, at + 24 + l1, inside the payload.
  if (l1 > p.size() - n - creationFixedLength) return malformed;
  const std::uint64_t l2 = getU32(p, at + 24 + l1);
  // The total must match exactly, and 64-bit sums keep two large lengths from wrapping. With n =
  // 5, l1 = 8 and l2 = 0 the payload must be 102 bytes: the name ends at 54, the tail starts at 90
  // and its three words end at 102.
  if (std::uint64_t{p.size()} != creationFixedLength + n + l1 + l2) return malformed;
  const std::size_t tail = at + 28 + l1 + l2;  // the head index
  r.head = getU32(p, tail);
  r.height = getU32(p, tail + 4);
  r.build = getU32(p, tail + 8);
  // Breed, sex and head index are not checked here; the table search in nativeCreationCharacter
  // refuses combinations it does not find. These limits also let profession, build and height be
  // narrowed to 16 bits later without loss.
  if (r.profession < 1 || r.profession > 12 || r.build > 2 || (r.height != 90 && r.height != 100 && r.height != 110)) {
    return malformed;
  }
  return r;
}

std::optional<result<character>> nativeCreationCharacter(const worldServices& services,
                                                         const nativeCreationRequest& request) {
  std::uint32_t index = 0;
  const PlayerHead* head = nullptr;
  for (const PlayerHead& h : gameTables(services).PlayerAppearances.Heads) {
    if (h.Breed != request.breed || h.Sex != request.sex) continue;
    // The index advances only on entries of the requested breed and sex, so head 2 means the third
    // such entry, wherever it stands in the table. Reordering the table changes which head a
    // request gets.
    if (index++ == request.head) {
      head = &h;
      break;
    }
  }
  // An empty optional is a choice to refuse; a failed result below is a server error. The caller
  // tells them apart.
  if (!head) return std::nullopt;
  auto made = creationCharacter(services, head->Mesh, static_cast<std::uint16_t>(request.profession), 0,
                                static_cast<std::uint16_t>(request.build), static_cast<std::uint16_t>(request.height));
  if (!made) return made;
  made->name = request.name;
  made->playfield = nativeCreationPlayfield;
  made->position = nativeCreationPosition;
  made->rotation = nativeCreationRotation;
  made->returnDoor.reset();
  return made;
}

// A refusal meant for the player is returned in reason with err left empty, while a failure of the
// server goes into err. Parsing and building the character need no world state from the
// coordinator, so they finish before the world operation begins.
nativeCreationOutcome createNativeCharacter(server& srv, std::uint32_t player, const std::string& credential,
                                            std::uint64_t pending, std::span<const std::uint8_t> payload,
                                            addressBudget* newCharacters, const std::string& ip, rateCeiling* named) {
  nativeCreationOutcome out;
  const auto request = parseNativeCreationRequest(payload);
  if (!request) {
    out.reason = request.error();
    return out;
  }
  auto made = nativeCreationCharacter(srv, *request);
  if (!made) {
    out.reason = creationRefusal::malformed;
    return out;
  }
  if (!*made) {
    out.err = made->error();
    return out;
  }
  auto created = std::make_shared<character>(std::move(**made));
  out.err = accountOperation(srv, [&](worldCoordinator& coordinator) -> error {
    browserCredentials* entry = creationEntry(coordinator, credential, pending);
    // An empty hash means that the POST has not completed for this creation, so there is no
    // password to store. Refusals return an empty error, as the operation itself did not fail.
    if (!entry || entry->hash.empty()) {
      out.reason = creationRefusal::sessionEnded;
      return {};
    }
    // The stored password was given together with the entry's name, so a request for another name
    // is refused.
    if (entry->name != request->name) {
      out.reason = creationRefusal::nameRefused;
      return {};
    }
    // A name in use is refused by the write below and costs the address
    // nothing: the budget is spent only on a creation that can store one.
    if (!coordinator.db) return databaseClosed();
    auto taken = playerNameTaken(*coordinator.db, request->name);
    if (!taken) return taken.error();
    // Given back unless the character is stored.
    budgetCharge charge(newCharacters, named, ip, namedCharacterUnits);
    budgetRefusal why;
    if (!*taken && !charge.take(&why)) {
      logf("Browser creation from {}: {}", ip, newCharacterRefusalText(why));
      out.reason = creationRefusal::idsExhausted;
      return {};
    }
    auto abandoned = newBrowserToken();
    if (!abandoned) return abandoned.error();
    browserAccountChange change;
    change.action = accountNative;
    change.current = player;
    // Previous and new credential are the same: the browser keeps the token it already has, and
    // this path sets no cookie.
    change.previous = credential;
    change.credential = credential;
    // Only the credential derived from the fresh token enters the change; the token itself goes to
    // nobody here.
    change.abandoned = browserTokenCredential(*abandoned);
    change.name = request->name;
    change.salt = entry->salt;
    change.hash = entry->hash;
    change.created = created;
    const error err = applyBrowserAccountChange(srv, coordinator, change);
    // A stored character used the creation up, whatever failed after it.
    if (change.committed) {
      coordinator.browserCreations.erase(credential);
      charge.keep();
    }
    // Comes after the committed check, because a change can be committed and still return an
    // error. The three known errors become refusals; others leave through accountOperation into
    // out.err.
    if (is(err, browserSessionChanged())) {
      out.reason = creationRefusal::sessionEnded;
    } else if (is(err, browserNameTaken())) {
      out.reason = creationRefusal::nameTaken;
    } else if (is(err, playerIdentitiesExhausted())) {
      out.reason = creationRefusal::idsExhausted;
    } else if (err) {
      return err;
    } else {
      out.id = change.target;
    }
    return {};
  });
  return out;
}

// The handler keeps a plain pointer, so the server must outlive it; the same holds for
// browserCreate.
httpHandler prepareBrowserCreation(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return servePrepareBrowserCreation(s, req, res); };
}

httpHandler browserCreate(server& srv, std::shared_ptr<addressBudget> newCharacters,
                          std::shared_ptr<rateCeiling> named) {
  server* s = &srv;
  // The shared pointers are passed by value, so each running conversation holds its own references
  // to the budget and the ceiling.
  return [s, newCharacters, named](httpRequest& req, httpResponse& res) {
    return serveBrowserCreate(s, newCharacters, named, req, res);
  };
}

}  // namespace qv
