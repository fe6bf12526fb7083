#include "login/login.hpp"

#include "database/bans.hpp"
#include "database/database.hpp"
#include "task/address_budget.hpp"
#include "net/await.hpp"
#include "net/framing.hpp"
#include "net/idle_closer.hpp"
#include "protocol/packet_reader.hpp"
#include "task/log.hpp"
#include "task/text.hpp"

#include <array>
#include <map>
#include <optional>

namespace qv {

const error& defaultCharacterBudgetSpent() {
  static const error e("too many new characters from this address; try again later");
  return e;
}

const error& loginCredentialsRefused() {
  static const error e("login credentials not accepted");
  return e;
}

const error& loginServerBusy() {
  static const error e("login server busy; try again later");
  return e;
}

std::vector<std::uint8_t> loginReply(std::uint32_t opcode, std::span<const std::uint8_t> body) {
  const std::size_t length = minimumPacketLength + body.size();
  std::vector<std::uint8_t> out(paddedLength(length));
  putU16(out, 0, 1);
  putU16(out, 2, 1);
  putU16(out, 4, 1);
  putU16(out, 6, static_cast<std::uint16_t>(length));
  putU32(out, 8, 1);
  putU32(out, 12, 0);
  putU32(out, 16, opcode);
  std::copy(body.begin(), body.end(), out.begin() + minimumPacketLength);
  return out;
}

std::vector<std::uint8_t> seedReply(std::string_view seed) {
  std::vector<std::uint8_t> body(seed.begin(), seed.end());
  body.push_back(0);
  return loginReply(loginSeedReply, body);
}

result<std::vector<std::uint8_t>> characterListReply(std::span<const loginCharacter> characters) {
  std::vector<std::uint8_t> body(4);
  putU32(body, 0, static_cast<std::uint32_t>(characters.size()));
  const auto word = [&body](std::uint32_t v) {
    const std::size_t at = body.size();
    body.resize(at + 4);
    putU32(body, at, v);
  };
  for (const loginCharacter& c : characters) {
    for (std::uint32_t v : {3u, c.id, c.playfield, 0u, 3u, c.id, static_cast<std::uint32_t>(c.name.size())}) word(v);
    body.insert(body.end(), c.name.begin(), c.name.end());
    for (std::uint32_t v : {5u, c.level, 1u, 1u, 0u, 0u, 0u}) word(v);
  }
  if (minimumPacketLength + body.size() > 0xFFFF)
    return fail(errorf("character list of {} bytes does not fit a packet", minimumPacketLength + body.size()));
  return loginReply(loginListReply, body);
}

std::vector<std::uint8_t> selectionReply(std::span<const std::uint8_t> requestedID, std::uint16_t worldPort) {
  std::array<std::uint8_t, 18> body{};
  std::copy(requestedID.begin(), requestedID.begin() + 4, body.begin());
  putU32(body, 4, 0x7F000001);  // the loopback address: the world port is on this host
  putU16(body, 8, worldPort);
  return loginReply(loginSelectReply, body);
}

std::optional<loginCredentials> parseLoginCredentials(std::span<const std::uint8_t> packet) {
  packetReader r(packet);
  r.skip(minimumPacketLength, "packet header");
  const auto name = r.prefixed32("name");
  const auto password = r.prefixed32("password");
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return loginCredentials{std::string(name.begin(), name.end()), std::string(password.begin(), password.end())};
}

namespace {

// What a credential is checked against: the stored salt and key of a player
// that may log in, or a decoy salt, so that every refusal costs one
// derivation and neither its text nor its time tells whether the name exists.
struct credentialCheck {
  std::optional<loginAccount> account;  // set only when the credentials could prove it
  std::vector<std::uint8_t> salt;
};

result<credentialCheck> credentialCheckOf(database& db, const std::string& name) {
  auto found = findLoginAccount(db, name);
  if (!found) return fail(found.error());
  // A name that no valid form can hold proves nothing, whatever is stored.
  auto& account = *found;
  const bool provable = account && !validateName(name) && !account->banned && !account->key.empty() &&
                        account->salt.size() >= passwordSaltSize;
  credentialCheck c;
  if (provable) {
    c.salt = account->salt;
    c.account = std::move(account);
  } else {
    c.salt.assign(passwordSaltSize, 0);
  }
  return c;
}

// A character to list, with the creation stamp of its row (nullopt: the
// row was gone already, so it cannot be selected).
struct listedRow {
  loginCharacter character;
  std::optional<std::int64_t> stamp;
};

// What a list showed of one character: its row's creation stamp.
struct listing {
  std::int64_t stamp = 0;
};

struct conversation {
  std::shared_ptr<const loginServices> services;
  std::shared_ptr<netConn> conn;
  std::string remote;  // "host:port"
  // The characters listed on this connection, for as long as it lasts. Ids
  // come back while the server runs, so a selection admits only the very row
  // that was listed: its stamp tells a row that took the id since.
  std::map<std::uint32_t, listing> listed;
  // Closed when the conversation is cancelled (a stop, the idle limit): work
  // it waits for is withdrawn.
  signal cancelled;

  // The one query of a packet: the bans, and what its handling needs to know.
  awaitable<result<loginPacketCheck>> check(std::uint32_t player, std::int64_t stamp, bool askAnyUnbanned) {
    auto db = services->db;
    const std::string address = remote;
    // Coroutine arguments are named values: g++ 12 destroys a temporary argument twice.
    const auto work = [db, player, stamp, address, askAnyUnbanned] {
      return checkLoginPacket(*db, player, stamp, address, askAnyUnbanned);
    };
    co_return co_await offloadGame(work);
  }

  awaitable<error> write(const std::vector<std::uint8_t>& reply) { co_return co_await conn->write(reply); }

  // The listing of `id`, when this conversation listed it.
  const listing* current(std::uint32_t id) const {
    const auto it = listed.find(id);
    return it == listed.end() ? nullptr : &it->second;
  }

  // A new default character, awaited without holding a thread while it is stored.
  awaitable<result<listedRow>> makeDefaultCharacter() {
    const auto s = services;
    if (!s->createSyntheticPlayer) co_return fail(error("no default characters can be made"));
    // New default characters are stored records, each taking a passwordless
    // id: each address has a budget, and the server a ceiling.
    // A character that is not stored gives its unit back.
    budgetCharge charge(s->characterBudget.get(), s->passwordlessCharacters.get(), peerIP(remote));
    budgetRefusal why;
    // The conversation has no refusal message: the client sees its
    // connection closed, and the log says why (loginRefusalLine).
    if (!charge.take(&why)) {
      co_return fail(wrapf(defaultCharacterBudgetSpent(),
                           "{}; the next in {} (the connection is closed: the login has no refusal message)",
                           why.ceiling ? "the server's ceiling on new characters is reached"
                                       : "too many new characters from this address",
                           newCharacterWait(why)));
    }
    auto pending = s->createSyntheticPlayer(false);
    if (!pending) {
      // Work that may block runs on the blocking pool.
      const auto handOff = [s]() -> reply<result<userData>> {
        if (auto r = s->createSyntheticPlayer(true)) return *r;
        reply<result<userData>> refused;
        refused.set(fail(error("no default characters can be made")));
        return refused;
      };
      pending = co_await offloadGame(handOff);
    }
    auto made = co_await asyncGet(*pending);
    if (!made) co_return fail(made.error());
    charge.keep();
    if (s->placeSyntheticPlayer) {
      const userData stored = *made;
      const auto place = [s, stored] { return s->placeSyntheticPlayer(stored); };
      if (error err = co_await offloadGame(place)) co_return fail(err);
    }
    const auto db = s->db;
    const std::uint32_t id = made->ID;
    const std::string name = made->Name;
    const auto read = [db, id, name] { return playerCreationStamp(*db, id, name); };
    auto stamp = co_await offloadGame(read);
    if (!stamp) co_return fail(stamp.error());
    co_return listedRow{{made->ID, made->Name, made->Playfield, made->Level}, *stamp};
  }

  // The password's key, awaited without holding a thread. The request queues
  // under the remote address; no room in the queue is answered as busy, and
  // a cancelled conversation or a client that has gone withdraws its request.
  awaitable<result<passwordKey>> derive(std::string password, std::vector<std::uint8_t> salt) {
    const passwordHasher hasher = services->hasher;
    auto pending = hasher.submit(std::move(password), std::move(salt), peerIP(remote));
    if (!pending) {
      if (pending.error() == passwordQueueFull()) co_return fail(loginServerBusy());
      co_return fail(pending.error());
    }
    const std::uint64_t id = pending->id;
    const auto link = cancelled.onClose([hasher, id] { hasher.withdraw(id); });
    conn->watchPeerGone([hasher, id] { hasher.withdraw(id); });
    auto key = co_await asyncGet(pending->done);
    cancelled.cancelOnClose(link);
    // Displaced from a full queue by an address served less lately.
    if (!key && key.error() == passwordQueueFull()) co_return fail(loginServerBusy());
    co_return key;
  }

  awaitable<result<listedRow>> proveCredentials(const std::vector<std::uint8_t>& packet) {
    auto creds = parseLoginCredentials(packet);
    // An over-long password is refused before any work is spent on it.
    if (!creds || creds->password.size() > maxLoginPassword) co_return fail(loginCredentialsRefused());
    // An address whose share of the queue is taken is refused before its
    // account is even read.
    if (services->hasher.fullFor(peerIP(remote))) co_return fail(loginServerBusy());
    const auto db = services->db;
    const std::string name = creds->name;
    const auto read = [db, name] { return credentialCheckOf(*db, name); };
    auto check = co_await offloadGame(read);
    if (!check) co_return fail(check.error());
    auto key = co_await derive(std::move(creds->password), std::move(check->salt));
    if (!key) co_return fail(key.error());
    const auto& account = check->account;
    if (!account || !passwordKeysEqual(*key, account->key)) co_return fail(loginCredentialsRefused());
    co_return listedRow{{account->id, account->name, account->playfield, account->level}, account->stamp};
  }

  awaitable<result<listedRow>> listCharacter(const std::vector<std::uint8_t>& packet, bool anyUnbannedPlayer) {
    // Credentials count only while the world has a player they could prove.
    if (packet.size() <= minimumPacketLength || !anyUnbannedPlayer) co_return co_await makeDefaultCharacter();
    co_return co_await proveCredentials(packet);
  }

  awaitable<error> list(const std::vector<std::uint8_t>& packet, bool anyUnbannedPlayer) {
    auto row = co_await listCharacter(packet, anyUnbannedPlayer);
    if (!row) co_return row.error();
    const std::vector<loginCharacter> characters{row->character};
    auto reply = characterListReply(characters);
    if (!reply) co_return reply.error();
    if (row->stamp) listed[row->character.id] = {*row->stamp};
    else listed.erase(row->character.id);
    co_return co_await write(*reply);
  }

  awaitable<error> select(const std::vector<std::uint8_t>& packet, std::optional<std::uint32_t> id,
                          const loginPacketCheck& checked) {
    if (!id) co_return error("short character selection");
    if (checked.playerBanned) co_return gameAccessBanned();
    // The check's query looked for the listed row: gone, or its id taken by
    // another character since, it does not exist.
    if (!checked.playerExists || !current(*id)) co_return error("unknown selected user");
    services->admissions->record(*id, peerIP(remote));
    const auto reply = selectionReply(std::span(packet).subspan(20, 4), services->worldPort);
    co_return co_await write(reply);
  }

  awaitable<error> run() {
    // The idle limit closes the connection, which ends the read below.
    auto idled = std::make_shared<std::atomic<bool>>(false);
    idleCloser::watch watch;
    if (services->idle) {
      watch = services->idle->add([idled, c = conn, cancelled = cancelled] {
        idled->store(true);
        c->close();
        cancelled.close();
      });
    }
    for (;;) {
      auto packet = co_await readPacket(*conn);
      if (!packet) {
        if (idled->load()) co_return errorf("login connection idle for {}", formatDuration(services->idle->limit()));
        if (packet.error() == endOfStream()) co_return error{};
        co_return packet.error();
      }
      watch.touch();
      // A whole packet: no longer a connection that has shown nothing.
      conn->markProven();
      const std::uint32_t opcode = getU32(*packet, 16);
      // A selection's player is checked in the same query as the address,
      // against the row its listing showed.
      std::optional<std::uint32_t> selected;
      std::int64_t stamp = 0;
      if (opcode == loginSelectRequest || opcode == loginSelectRequestAlt) {
        packetReader r(*packet);
        r.skip(minimumPacketLength, "packet header");
        const std::uint32_t id = r.u32("selected character");
        if (r.ok()) selected = id;
        if (const listing* l = selected ? current(*selected) : nullptr) stamp = l->stamp;
      }
      const bool credentials = opcode == loginListRequest && packet->size() > minimumPacketLength;
      // A hasher without room for this address answers busy before any
      // query: under a flood the refusals must cost next to nothing.
      if (credentials && services->hasher.fullFor(peerIP(remote))) co_return loginServerBusy();
      auto checked = co_await check(selected.value_or(0), stamp, credentials);
      if (!checked) co_return checked.error();
      if (checked->addressBanned) co_return gameAccessBanned();
      tracef("C2S opcode=0x{:02x} length={}", opcode, packet->size());
      error err;
      switch (opcode) {
        case loginSeedRequest: {
          const auto reply = seedReply(services->seed);
          err = co_await write(reply);
          break;
        }
        case loginListRequest:
          err = co_await list(*packet, checked->anyUnbannedPlayer);
          break;
        case loginSelectRequest:
        case loginSelectRequestAlt:
          err = co_await select(*packet, selected, *checked);
          break;
        default:
          err = errorf("unimplemented login opcode 0x{:02x}", opcode);
      }
      if (err) co_return err;
    }
  }
};

}  // namespace

namespace {

awaitable<error> serveLogin(std::shared_ptr<const loginServices> services, std::shared_ptr<netConn> conn) {
  if (!services->db || !services->admissions) co_return error("login server has no world database");
  const signal cancelled;
  const cancelFunc cancel = [conn, cancelled] {
    conn->close();
    cancelled.close();
  };
  serviceEntry entry = co_await asyncEnter(services->tasks, cancel);
  if (!entry.accepted) co_return closedConnection();
  conversation c{services, conn, conn->remoteAddress().string(), {}, cancelled};
  error err = co_await c.run();
  const bool refusal =
      is(err, defaultCharacterBudgetSpent()) || is(err, loginCredentialsRefused()) || is(err, loginServerBusy());
  if (refusal && services->refusals) {
    // Logged here, summarised per address, in the listener's own form.
    const std::string line = fmt::format("Connection on port {}: {}", conn->localAddress().port, err.message());
    if (auto logged = services->refusals->note(conn->remoteAddress().ip, line)) logLine(*logged);
    co_return closedConnection();
  }
  co_return err;
}

}  // namespace

connHandler loginHandler(std::shared_ptr<const loginServices> services) {
  // Not a coroutine itself: the coroutine's frame keeps its own copies.
  return [services](std::shared_ptr<netConn> conn) { return serveLogin(services, std::move(conn)); };
}

}  // namespace qv
