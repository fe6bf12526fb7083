// Item edits and assignments. The request task looks the holder up in the
// database and hands the edit to the zone that holds the item; a zone that
// no longer holds it answers "character changed zone before admission" and
// the holder is looked up again. The zone builds the change on a copy of its
// item state, commits it as one item write and only then changes its memory
// and the holding player.
#include "console/item_edit.hpp"

#include "console/forms.hpp"
#include "console/inventory_tables.hpp"
#include "console/item_form.hpp"
#include "console/pages.hpp"
#include "database/sql.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "items/item_tables.hpp"
#include "net/await.hpp"
#include "session/replacement.hpp"
#include "task/log.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"
#include "world/character_record.hpp"
#include "world/item_admin.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/world_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace qv {

namespace {

constexpr std::string_view invalidPropertiesText =
    "Invalid item properties; use the catalog type and authored quality or a reviewed family's quality range";
constexpr std::string_view notPlaceableText = "Item is already assigned or destination is not a free compatible slot";
constexpr std::string_view invalidAssignmentText = "Invalid item, owner or slot";

// The 303 to the item's page, into the buffered answer.
void redirectToItem(const server& zone, zoneHTTPResponse& res, const httpRequest& req, std::uint32_t id) {
  httpResponse redirect;
  writeRedirect(req, redirect, fmt::format("{}admin/items/{}", zone.baseURL, id), 303);
  for (const httpHeader& h : redirect.headers) res.header()[h.name] = {h.value};
  res.writeHeader(redirect.status);
  res.write(redirect.body);
}

// The catalog's type, an authored quality, or one within the family's range.
bool validItemProperties(const gameContent& content, const itemRecord& r) {
  const Item* shown = content.item(r.Template);
  return shown && shown->Kind() == r.Type && content.ItemQualitySupported(r.Template, r.Quality);
}

// Adds what a second import read to the import a temporary zone was made of,
// so that the write checks both again.
void mergeImport(itemImport& into, const itemImport& more) {
  into.roots.insert(into.roots.end(), more.roots.begin(), more.roots.end());
  for (const auto& [id, r] : more.records) into.records.emplace(id, r);
  for (const auto& [id, p] : more.placements) into.placements.emplace(id, p);
}

// The live player that `id` names in this zone, or null.
std::shared_ptr<character> zonePlayer(const server& zone, std::uint32_t id) {
  const auto found = zone.characters.find(id);
  if (found == zone.characters.end() || !found->second || found->second->npc) return nullptr;
  return found->second;
}

// Commits the store with the player's rebuilt inventory and then puts the
// edited copy in the live player's place. Answers 500 on any failure.
bool commitWithPlayer(server& zone, zoneHTTPResponse& res, itemStore store, const std::shared_ptr<character>& live) {
  const gameContent& content = gameTables(zone);
  std::optional<character> edited;
  if (live) {
    auto inv = inventory(content, store.Players[live->id], store.Items, store.LastID);
    if (!inv) {
      res.plainError(500, inv.error().message());
      return false;
    }
    edited = *live;
    edited->inventory = box<playerInventory>::of(std::move(*inv));
    prepareUser(zone, *live, *edited);
    store.edited.push_back(*edited);
  }
  const std::uint32_t lastID = store.LastID;
  if (error err = writeItemStore(zone, std::move(store))) {
    res.plainError(500, err.message());
    return false;
  }
  zone.nextItem = std::max(zone.nextItem, lastID);
  if (!edited) return true;
  // The write stored the character's record as it is now.
  edited->savedProfile = profile(*zone.statTables, *edited);
  edited->savedPosition = currentPosition(*edited);
  edited->savedVitals = vitals(*edited);
  if (error err = applyUser(zone, *live, *edited)) {
    res.plainError(500, err.message());
    return false;
  }
  return true;
}

// The store a change of `live`'s items starts from; the zone alone without a player.
result<itemStore> storeFor(const server& zone, const std::shared_ptr<character>& live) {
  if (live && live->inventory) return itemStoreOf(zone, *live, *live->inventory);
  return itemStoreOf(zone, character{}, playerInventory{});
}

}  // namespace

result<itemOwnerIDs> itemOwner(database& db, std::uint32_t item) {
  itemOwnerIDs out;
  bool found = false;
  const error err = db.forEach(
      "SELECT COALESCE(l.backpack_id, i.id), "
      "COALESCE(l.player_id, l.bank_player_id, l.corpse_id, c.player_id, c.bank_player_id, c.corpse_id, 0), "
      "COALESCE(l.mission_id, c.mission_id, 0), COALESCE(l.resource_id, c.resource_id, 0) "
      "FROM items AS i LEFT JOIN item_locations AS l ON l.item_id = i.id "
      "LEFT JOIN item_locations AS c ON c.item_id = l.backpack_id WHERE i.id = ?",
      [&](const statement& row) {
        found = true;
        return row.scan(out.root, out.entity, out.mission, out.resource);
      },
      item);
  if (err) return fail(err);
  if (!found) return fail(noRows());
  return out;
}

void editItemRecord(server& zone, zoneHTTPResponse& res, const httpRequest& req,
                    const std::shared_ptr<itemImport>& handedIn) {
  const gameContent& content = gameTables(zone);
  const auto id = playerIDOf(req.pathValue("item"));
  if (!id) {
    res.plainError(400, "Invalid item");
    return;
  }
  const auto current = zone.items.find(*id);
  if (current == zone.items.end()) {
    res.plainError(404, "404 page not found");
    return;
  }
  itemRecord edited = current->second;
  const auto form = requestForm(req, {});
  if (!form) {
    res.plainError(400, form.error().message());
    return;
  }
  if (error err = readAdminFields(formFields(content, edited), *form)) {
    res.plainError(400, err.message());
    return;
  }
  std::erase_if(edited.Slots, [](const auto& place) { return !place.second; });
  if (!validItemProperties(content, edited)) {
    res.plainError(400, invalidPropertiesText);
    return;
  }

  std::vector<std::uint32_t> named;
  for (const auto& [label, held] : edited.Slots)
    if (held) named.push_back(*held);
  auto more = importItems(zone, named);
  if (!more) {
    res.plainError(400, more.error().message());
    return;
  }
  std::shared_ptr<itemImport> imported = *more;
  if (handedIn) {
    if (*more) mergeImport(*handedIn, **more);
    imported = handedIn;
  }

  // Taken before the change: the player holding the item now.
  const auto locations = itemLocations(zone);
  const auto where = locations.find(*id);
  const std::uint32_t owner = where == locations.end() ? 0 : where->second.owner;
  const std::shared_ptr<character> live = owner == 0 ? nullptr : zonePlayer(zone, owner);

  auto store = storeFor(zone, live);
  if (!store) {
    res.plainError(400, store.error().message());
    return;
  }
  includeImported(*store, imported);
  store->Items[*id] = edited;
  // A corpse keeps its loot as items of its own: they follow the record.
  for (auto& [npc, loot] : store->Corpses) {
    for (ownedItem& item : loot) {
      if (item.ID != *id) continue;
      item.Type = edited.Type;
      item.Template = edited.Template;
      item.Quality = edited.Quality;
      item.Count = edited.Count;
      item.Ammo = edited.Ammo;
    }
  }
  if (error err = validate(content, *store)) {
    res.plainError(400, err.message());
    return;
  }
  if (!commitWithPlayer(zone, res, std::move(*store), live)) return;
  redirectToItem(zone, res, req, *id);
}

void assignItem(server& zone, zoneHTTPResponse& res, const httpRequest& req) {
  const gameContent& content = gameTables(zone);
  const auto form = requestForm(req, {});
  const auto id = playerIDOf(req.pathValue("item"));
  const auto owner = form ? playerIDOf(form->get("owner")) : std::nullopt;
  // The destination as the form lists it: "bag:slot", each number exactly as printed.
  std::optional<controlItemSlot> destination;
  if (form) {
    const std::string_view text = form->get("destination");
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      const auto bag = playerIDOf(text.substr(0, colon));
      const auto slot = playerIDOf(text.substr(colon + 1));
      if (bag && slot && fmt::format("{}:{}", *bag, *slot) == text) destination = controlItemSlot{*bag, *slot};
    }
  }
  if (!id || !owner || !destination) {
    res.plainError(400, invalidAssignmentText);
    return;
  }
  const std::shared_ptr<character> live = zonePlayer(zone, *owner);
  if (!live) {
    res.plainError(404, "404 page not found");
    return;
  }
  auto imported = importItems(zone, {*id});
  if (!imported) {
    if (is(imported.error(), noRows())) {
      res.plainError(404, "404 page not found");
    } else {
      res.plainError(400, imported.error().message());
    }
    return;
  }
  const itemRecord& record = *imported ? (*imported)->records.at(*id) : zone.items.at(*id);
  const auto locations = itemLocations(zone);
  const auto where = locations.find(*id);
  const bool placed = where != locations.end() && !where->second.label.empty();
  const playerInventory carried = live->inventory ? *live->inventory : playerInventory{};
  const ownedItem item{.ID = *id,
                       .Type = record.Type,
                       .Template = record.Template,
                       .Quality = record.Quality,
                       .Count = record.Count,
                       .Ammo = record.Ammo};
  const std::vector<controlItemSlot> free = controlItemSlots(content, item, carried);
  if (placed || std::ranges::find(free, *destination) == free.end()) {
    res.plainError(400, notPlaceableText);
    return;
  }

  auto store = storeFor(zone, live);
  if (!store) {
    res.plainError(400, store.error().message());
    return;
  }
  includeImported(*store, *imported);
  if (destination->bag != 0) {
    const auto container = store->Items.find(destination->bag);
    if (container == store->Items.end()) {
      res.plainError(400, notPlaceableText);
      return;
    }
    slotLabelMap places = container->second.Slots;
    places[fmt::format("slot_{}", destination->slot + 1)] = *id;
    container->second.Slots = std::move(places);
  } else {
    characterItemReferences refs = references(carried);
    if (destination->slot < firstInventorySlot) {
      const auto label = equipmentSlotLabels().find(destination->slot);
      if (label == equipmentSlotLabels().end()) {
        res.plainError(400, notPlaceableText);
        return;
      }
      refs.Equipment[label->second] = *id;
    } else {
      refs.Slots[fmt::format("inventory_slot_{}", destination->slot - (firstInventorySlot - 1))] = *id;
    }
    store->Players[*owner] = std::move(refs);
  }
  if (error err = validate(content, *store)) {
    res.plainError(400, err.message());
    return;
  }
  if (!commitWithPlayer(zone, res, std::move(*store), live)) return;
  redirectToItem(zone, res, req, *id);
}

namespace {

// Runs the edit in the zone that holds the item, if it still does.
class zoneItemHTTP final : public zoneCommand {
 public:
  zoneItemHTTP(std::uint32_t item, httpRequest req) : id(item), request(std::move(req)) {}
  error execute(server& zone) override {
    if (!zone.items.contains(id)) return characterChangedZone();
    editItemRecord(zone, response, request, nullptr);
    return {};
  }

  std::uint32_t id;
  httpRequest request;
  zoneHTTPResponse response;
};

// Hands a command to a zone and awaits its answer; the closed-connection
// error once the zone has ended (its mailbox is unbounded: the send never blocks).
awaitable<error> askItemZone(std::shared_ptr<zoneRuntime> zone, std::shared_ptr<zoneCommand> command) {
  zoneRequest request{false, std::move(command), reply<error>()};
  const reply<error> answer = request.done;
  if (zone->commands.send(std::move(request))) co_return closedConnection();
  co_return co_await asyncGet(answer);
}

// The zone task registered for a playfield.
awaitable<result<std::shared_ptr<zoneRuntime>>> playfieldZone(std::shared_ptr<worldRuntime> world, std::uint32_t item,
                                                              std::uint32_t playfield) {
  // Named, as every lambda handed to co_await here: a temporary that owns
  // something is not safe in a co_await operand with this compiler.
  auto ask = [world] { return snapshot(*world); };
  auto snap = co_await offload(std::move(ask));
  if (!snap) co_return fail(snap.error());
  const auto zone = snap->zones.find(playfield);
  if (zone == snap->zones.end() || !zone->second)
    co_return fail(errorf("item {} has no owner for playfield {}", item, playfield));
  co_return zone->second;
}

// The run of the world operation that edits an item nobody holds: it
// imports the item's root into a temporary zone and edits it there, into
// `answer`. Built outside any coroutine, so that nothing it holds lives in a
// coroutine frame.
std::function<error(worldCoordinator&)> unassignedEdit(std::shared_ptr<zoneHTTPResponse> answer, itemOwnerIDs owner,
                                                       std::uint32_t id, httpRequest request) {
  return [answer = std::move(answer), owner, id, request = std::move(request)](worldCoordinator& services) -> error {
    const std::unique_ptr<server> zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    auto imported = importItems(*zone, {owner.root});
    // Placed by someone meanwhile: the holder is looked up again.
    if (!imported && is(imported.error(), itemAlreadyAssigned())) return characterChangedZone();
    if (!imported) return imported.error();
    if (!*imported || !(*imported)->records.contains(id)) return characterChangedZone();
    const itemImport& read = **imported;
    zone->items = read.records;
    zone->itemPlacements = read.placements;
    for (const auto& [held, r] : read.records) zone->nextItem = std::max(zone->nextItem, held);
    editItemRecord(*zone, *answer, request, *imported);
    return {};
  };
}

// Hands a world operation to the directory (blocking while it takes it) and
// answers the reply that will carry its result: the closed-connection error
// at once when the directory has stopped.
reply<error> submitOperation(worldRuntime& world, std::function<error(worldCoordinator&)> run) {
  reply<error> done;
  worldOperation op{std::move(run), [done](error err) { done.set(std::move(err)); }};
  if (world.operations.send(std::move(op))) done.set(closedConnection());
  return done;
}

// The edit of an item nobody holds, in a world operation.
awaitable<error> editUnassigned(std::shared_ptr<worldRuntime> world, itemOwnerIDs owner, std::uint32_t id,
                                const httpRequest& request, zoneHTTPResponse& out) {
  auto answer = std::make_shared<zoneHTTPResponse>();
  auto run = unassignedEdit(answer, owner, id, request);
  auto submit = [world, run = std::move(run)]() mutable { return submitOperation(*world, std::move(run)); };
  const reply<error> done = co_await offload(std::move(submit));
  const error err = co_await asyncGet(done);
  if (!err) out = std::move(*answer);
  co_return err;
}

// `editOwnedItem`: the edit in the task that holds the item.
awaitable<error> editOwnedItem(server* srv, itemOwnerIDs owner, std::uint32_t id, const httpRequest& request,
                               zoneHTTPResponse& out) {
  const std::shared_ptr<worldRuntime> world = srv->world;
  std::shared_ptr<zoneRuntime> zone;
  if (owner.entity != 0) {
    auto lookUp = [world, entity = owner.entity] { return qv::owner(*world, entity); };
    auto found = co_await offload(std::move(lookUp));
    if (!found) co_return found.error();
    zone = *found;
  } else if (owner.mission != 0 || owner.resource != 0) {
    std::uint32_t playfield = 0;
    if (owner.mission != 0) {
      missionLookup query{owner.mission, 0, 0, {}};
      const auto answer = query.reply;
      auto handOver = [world, query = std::move(query)]() mutable {
        return world->missionLookups.send(std::move(query));
      };
      const error sent = co_await offload(std::move(handOver));
      if (sent) co_return closedConnection();
      const std::vector<acceptedMission> missions = co_await asyncGet(answer);
      if (missions.empty()) co_return noRows();
      playfield = missions.front().world;
    } else if (srv->worldResources) {
      const auto resource = srv->worldResources->find(owner.resource);
      if (resource != srv->worldResources->end()) playfield = resource->second.playfield;
    }
    auto found = co_await playfieldZone(world, id, playfield);
    if (!found) co_return found.error();
    zone = *found;
  } else {
    co_return co_await editUnassigned(world, owner, id, request, out);
  }
  if (!zone) co_return errorf("unknown world character {}", owner.entity);
  auto command = std::make_shared<zoneItemHTTP>(id, request);
  std::shared_ptr<zoneCommand> asked = command;
  const error err = co_await askItemZone(zone, asked);
  if (!err) out = std::move(command->response);
  co_return err;
}

// `serveItemHTTP`: follows the item until the zone that holds it has run the edit.
awaitable<void> serveItemHTTP(server* srv, const httpRequest& request, httpResponse& res) {
  const auto id = playerIDOf(request.pathValue("item"));
  if (!id) {
    writePlainError(res, 400, "Invalid item");
    co_return;
  }
  if (const auto form = requestForm(request, {}); !form) {
    writePlainError(res, 400, form.error().message());
    co_return;
  }
  for (int attempt = 0; attempt < maxItemEditAttempts; ++attempt) {
    auto owner = co_await offload([srv, item = *id]() -> result<itemOwnerIDs> {
      if (!srv->db) return fail(error("no world database"));
      return itemOwner(*srv->db, item);
    });
    error err = owner ? error() : owner.error();
    zoneHTTPResponse answer;
    if (owner) err = co_await editOwnedItem(srv, *owner, *id, request, answer);
    if (err == characterChangedZone()) continue;
    if (is(err, noRows())) {
      writeNotFound(res);
    } else if (err) {
      writePlainError(res, 500, err.message());
    } else {
      answer.send(res);
    }
    co_return;
  }
  logf("Item edit {} for item {}: gave up after {} attempts, the item kept moving", requestPath(request), *id,
       maxItemEditAttempts);
  writePlainError(res, 500, characterChangedZone().message());
}

awaitable<void> serveEditItem(server* srv, httpRequest& req, httpResponse& res) {
  if (!co_await readBodyOrRefuse(req, res, maxRequestBody)) co_return;
  // Every attempt and every zone sees this copy, with the body already read.
  httpRequest request = req;
  request.bodyReader = nullptr;
  const auto form = requestForm(request, {});
  const bool assign = form && form->get("action") == "assign";
  if (!srv->world) {
    // Before the simulation starts the server value holds the whole world.
    zoneHTTPResponse answer;
    if (assign) {
      assignItem(*srv, answer, request);
    } else {
      editItemRecord(*srv, answer, request, nullptr);
    }
    answer.send(res);
    co_return;
  }
  if (!assign) {
    co_await serveItemHTTP(srv, request, res);
    co_return;
  }
  const auto owner = playerIDOf(form->get("owner"));
  if (!owner) {
    writePlainError(res, 400, "Invalid owner");
    co_return;
  }
  const httpHandler inZone = servePlayerHTTP(*srv, *owner, assignItem);
  co_await inZone(request, res);
}

}  // namespace

httpHandler editItem(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveEditItem(s, req, res); };
}

}  // namespace qv
