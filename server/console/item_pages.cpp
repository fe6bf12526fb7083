// The item instance pages: the list of every item with its owner and place,
// one item's page with its assignment and property forms, and the creation
// of a new item that belongs to nobody. Both pages read the database's
// committed state in one snapshot, so unassigned items, which no zone holds,
// show as well; they never ask a zone.
#include "console/admin_table.hpp"
#include "console/html_writer.hpp"
#include "console/inventory_tables.hpp"
#include "console/item_admin.hpp"
#include "console/item_display.hpp"
#include "console/item_form.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "gamedata/yaml_encode.hpp"
#include "items/inventory.hpp"
#include "items/item_tables.hpp"
#include "items/item_templates.hpp"
#include "web/page.hpp"
#include "world/item_commit.hpp"
#include "world/state.hpp"
#include "world/world_services.hpp"

#include <fmt/core.h>

#include <array>
#include <functional>

namespace qv {

namespace {

constexpr std::array<std::string_view, 7> itemListHeaders = {"ID", "Icon", "Name", "QL", "Count", "Owner", "Location"};

// The id is passed separately because it is the key of the snapshot's map. A container's places
// are not carried over, so code that needs them must use the record.
ownedItem itemOf(std::uint32_t id, const itemRecord& r) {
  return {.ID = id, .Type = r.Type, .Template = r.Template, .Quality = r.Quality, .Count = r.Count, .Ammo = r.Ammo};
}

// "Name (id)" linked to the player's page; the name escaped.
std::string ownerLink(std::uint32_t owner, const std::map<std::uint32_t, std::string>& names) {
  // An owner without a known name still gets a link: owner 7 reads "(empty) (7)".
  const auto name = names.find(owner);
  std::string out;
  htmlWriter(out).print("<a href='admin/players/{}'>{} ({})</a>", owner,
                        shownName(name == names.end() ? std::string_view() : std::string_view(name->second)), owner);
  return out;
}

// Makes one row per record of the snapshot, in the order of its map. An item whose template the
// content lacks, or that has no location, is still listed, so that it can be found and opened.
std::vector<adminTableRow> itemListRows(const gameContent& content, const itemAdminSnapshot& snapshot) {
  std::vector<adminTableRow> rows;
  rows.reserve(snapshot.records.size());
  for (const auto& [id, record] : snapshot.records) {
    const Item* shown = templateDefinition(content, itemOf(id, record));
    const std::string name = shown ? shown->Name.str() : "Unknown template";
    const auto where = snapshot.locations.find(id);
    // Items without a location share one default object. It is static because `location` is a
    // reference and must stay valid for the whole row.
    static const itemLocation nowhere;
    const itemLocation& location = where == snapshot.locations.end() ? nowhere : where->second;
    std::string ownerName = "Unassigned";
    if (location.owner != 0) {
      const auto n = snapshot.names.find(location.owner);
      ownerName = n == snapshot.names.end() ? std::string() : n->second;
    }
    // The same replacement for a blank name is applied here as in ownerLink, so the row's value
    // and its visible link agree on the name; the link adds the id.
    ownerName = std::string(shownName(ownerName));
    std::string ownerCell;
    if (location.owner != 0) {
      ownerCell = ownerLink(location.owner, snapshot.names);
    } else {
      htmlWriter(ownerCell).text(ownerName);
    }
    adminTableRow row;
    // The icon and owner cells are finished markup and are passed on as such, since escaping them
    // again would show their tags as text. The name and the location label are plain text.
    htmlWriter(row.markup)
        .print(
            "<tr><td><a href='admin/items/{}'>{}</a></td><td>{}</td><td><a href='admin/items/{}'>{}</a></td>"
            "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
            id, id, trustedHTML{itemIcon(shown)}, id, shownName(name), record.Quality, record.Count,
            trustedHTML{ownerCell}, location.label);
    // The values follow the seven headers, with an empty one for the icon column. The template id
    // and the owner id come after them at index 7 and 8 and have no header, so a new column must
    // be inserted before these two.
    row.values = {std::to_string(id),
                  "",
                  std::string(shownName(name)),
                  std::to_string(record.Quality),
                  std::to_string(record.Count),
                  std::move(ownerName),
                  location.label,
                  std::to_string(record.Template),
                  std::to_string(location.owner)};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Both pages start from this snapshot. A server without a database gets an error here instead of a
// null dereference.
result<itemAdminSnapshot> itemSnapshot(server& srv) {
  if (!srv.db) return fail(error("no world database"));
  return adminItems(*srv.db, gameTables(srv));
}

void serveItems(server* srv, const pageRequest& req, pageResponse& res) {
  // The rows are built completely before any of the page is written, so a failure can still be
  // answered as a plain 500. They own their strings, so the snapshot can go when the lambda
  // returns.
  auto rows = std::invoke([srv]() -> result<std::vector<adminTableRow>> {
    auto snapshot = itemSnapshot(*srv);
    if (!snapshot) return fail(snapshot.error());
    return itemListRows(gameTables(*srv), *snapshot);
  });
  if (!rows) {
    writePlainError(res, 500, rows.error().message());
    return;
  }
  res.status = 200;
  adminPageStart(res, srv->baseURL, "Items", sectionItems);
  htmlWriter w(res.body);
  w.raw("<h1>Item instances</h1><p><a href='admin/items/catalog'>Create item: browse catalog</a></p>");
  adminFilter(w, req);
  adminTable(w, req, itemListHeaders, std::move(*rows));
  adminPageEnd(res);
}

// The text of a free destination in the assignment form.
std::string destinationText(const controlItemSlot& d) {
  // The bag is tested first because a slot inside a container is counted from 0 in that container
  // and must not be read as an equipment or inventory number. Labels count from 1: bag 500 with
  // slot 4 reads "Container 500, slot_5", and the slot equal to firstInventorySlot reads
  // "inventory_slot_1".
  if (d.bag != 0) return fmt::format("Container {}, slot_{}", d.bag, d.slot + 1);
  if (d.slot >= firstInventorySlot) return fmt::format("inventory_slot_{}", d.slot - (firstInventorySlot - 1));
  const auto name = equipmentSlotLabels().find(d.slot);
  return name == equipmentSlotLabels().end() ? std::string() : name->second;
}

constexpr std::string_view itemEditorStyle =
    "<style>.editor-fields{display:grid;grid-template-columns:repeat(auto-fit,minmax(210px,1fr));gap:12px}"
    ".editor-fields label{display:flex;flex-direction:column;align-items:stretch;margin:0;min-width:0}"
    ".editor-fields input,.editor-fields select{width:100%}.player-editor h3{margin-top:0}</style>";

// The page of one item from the snapshot; false with `res` answered when
// there is no such item.
void writeItemPage(const gameContent& content, const itemAdminSnapshot& snapshot, std::uint32_t id,
                   const formValues& query, std::string_view baseURL, pageResponse& res) {
  const auto found = snapshot.records.find(id);
  if (found == snapshot.records.end()) {
    writeNotFound(res);
    return;
  }
  // This is a copy because formFields needs a record it can change, and may fill in empty places,
  // while the snapshot is read-only.
  itemRecord record = found->second;
  static const itemLocation nowhere;
  const auto where = snapshot.locations.find(id);
  const itemLocation& location = where == snapshot.locations.end() ? nowhere : where->second;

  // The contents table is prepared before formFields runs. Afterwards a container without a place
  // map would have 21 empty places, and the check for an empty map would no longer leave the table
  // out.
  std::string contents;
  if (!record.Slots.empty()) {
    htmlWriter c(contents);
    backpackTable(c, content, record.Slots, snapshot.records);
  }

  // The player chosen in the assignment form, with the places free for this item.
  std::optional<std::uint32_t> target;
  std::vector<controlItemSlot> destinations;
  // Only a player whose name is in the snapshot and not blank is accepted. Any other owner in the
  // query is ignored, and the page then shows just the player choice.
  if (const auto chosen = decimalNumberOf(query.get("owner"))) {
    const auto name = snapshot.names.find(*chosen);
    if (name != snapshot.names.end() && !name->second.empty()) {
      target = *chosen;
      // These places are free as of the snapshot. The player may have moved items by the time the
      // form is posted, so assignItem works out the free places again from the live inventory.
      destinations = controlItemSlots(content, itemOf(id, record), inventory(snapshot, *chosen));
    }
  }
  // Null for a template the content lacks. The heading, description and catalog sections are then
  // left out, but the property form still appears.
  const Item* shown = templateDefinition(content, itemOf(id, record));

  res.status = 200;
  adminPageStart(res, baseURL, fmt::format("Item {}", id), sectionItems);
  htmlWriter w(res.body);
  w.print("<h1>Item {}</h1>", id);
  if (shown) w.print("<h2>{}{}</h2>", trustedHTML{itemIcon(shown)}, shownName(shown->Name.str()));
  w.raw("<table>");
  if (shown) w.print("<tr><th scope='row'>Description</th><td>{}</td></tr>", shown->Description.str());
  w.raw("<tr><th scope='row'>Owner</th><td>");
  if (location.owner != 0) {
    w.raw(ownerLink(location.owner, snapshot.names));
  } else {
    w.raw("Unassigned");
  }
  w.raw("</td></tr><tr><th scope='row'>Location</th><td>");
  // For an item inside a container the label links to the page of that container.
  if (location.container != 0) {
    w.print("<a href='admin/items/{}'>{}</a>", location.container, location.label);
  } else {
    w.text(location.label);
  }
  w.print(
      "</td></tr><tr><th scope='row'>Catalog</th><td><a href='admin/items/catalog/{}'>Catalog and acquisition "
      "sources</a></td></tr></table>",
      record.Template);

  // An empty label means that the item has no place, the same test by which assignItem refuses an
  // item already placed. Assignment takes two steps: the first form reloads this page with the
  // chosen owner in the query, and the second posts the owner and the free slot.
  if (location.label.empty()) {
    w.print(
        "<h2>Assign item</h2><form method='get' action='admin/items/{}'><label>Player <select name='owner' "
        "required>",
        id);
    for (const auto& [player, name] : snapshot.names)
      w.print("<option value='{}'>{} ({})</option>", player, shownName(name), player);
    w.raw("</select></label> <button>Choose player</button></form>");
    if (target) {
      w.print(
          "<form method='post' action='admin/items/{}'><input type='hidden' name='action' value='assign'>"
          "<input type='hidden' name='owner' value='{}'><label>Free slot for {} <select name='destination' "
          "required>",
          id, *target, snapshot.names.at(*target));
      // The value must be exactly "bag:slot" in plain decimal, because readItemEdit prints the
      // parsed numbers again and compares the texts. It keeps the raw slot number: "500:4" is
      // shown as "Container 500, slot_5".
      for (const controlItemSlot& d : destinations)
        w.print("<option value='{}:{}'>{}</option>", d.bag, d.slot, destinationText(d));
      w.raw("</select></label> <button>Assign item</button></form>");
    }
  }

  w.raw(itemEditorStyle);
  w.print("<h2>Instance properties</h2><form method='post' action='admin/items/{}'><div class='editor-fields'>", id);
  // The five basic fields come first. When a container's first place arrives, their grid is closed
  // and a second one opened under its own heading, so the single closing tag after the loop fits
  // both cases.
  for (const playerFormField& field : formFields(content, record)) {
    if (field.name == "slots.slot_1") w.raw("</div><h3>Backpack slots (item IDs)</h3><div class='editor-fields'>");
    field.render(w);
  }
  w.raw("</div><p><button>Save</button></p></form>");
  if (!contents.empty()) {
    w.raw("<h2>Contents</h2>");
    w.raw(contents);
  }
  if (shown) {
    auto yaml = encodeYAML(*shown);
    if (!yaml) {
      // The page so far goes out with the reason it stops here.
      w.text(yaml.error().message());
      return;
    }
    // The instance's quality is used here, not the template's own, so the table shows the stats
    // this item has. The id stays unset.
    const ownedItem asTemplate{.Type = record.Type, .Template = record.Template, .Quality = record.Quality};
    itemCatalogProperties(w, content, asTemplate, *shown);
    w.print("<details><summary>Source catalog record</summary><pre>{}</pre></details>", *yaml);
  }
  adminPageEnd(res);
}

// A path that is no decimal number gets 400 before the database is read; a number that no item has
// gets 404 from writeItemPage.
void serveItem(server* srv, const pageRequest& req, pageResponse& res) {
  const auto id = decimalNumberOf(req.pathValue("item"));
  if (!id) {
    writePlainError(res, 400, "Invalid item");
    return;
  }
  auto snapshot = itemSnapshot(*srv);
  if (!snapshot) {
    writePlainError(res, 500, snapshot.error().message());
    return;
  }
  writeItemPage(gameTables(*srv), *snapshot, *id, queryValues(req), srv->baseURL, res);
}

}  // namespace

// Builds the record from the template, reserves an id and then stores the item in one of two ways,
// depending on whether the server has a world. A template that is unknown or has no quality is
// refused before an id is reserved.
result<std::uint32_t> createUnassignedItem(server& srv, std::uint32_t templateID) {
  const gameContent& content = gameTables(srv);
  const Item* shown = content.item(templateID);
  if (!shown || !shown->Quality) return fail(invalidItemTemplate());
  itemRecord record;
  record.Type = shown->Kind();
  record.Template = templateID;
  record.Quality = *shown->Quality;
  record.Count = 1;
  if (isPortableContainer(content, record.Type, record.Template)) record.Slots = emptyContainerSlots();
  // A stack starts full; a stackable template without a full count gets 0,
  // which the write's validation then refuses.
  if (isStackableItem(content, record.Type, record.Template))
    record.Count = static_cast<std::uint16_t>(templateStat(content, templateID, maxEnergyStat));
  // The identities are made on first use from the server's counters. The item counter holds the
  // highest id taken and is passed as it is, while the NPC counter is lowered by one. The maximum
  // keeps that result from falling below firstNPCID - 1.
  if (!srv.identities) srv.identities = newWorldIdentities(srv.nextItem, std::max(srv.nextNPC, firstNPCID) - 1);
  auto id = reserveItems(*srv.identities, srv.nextItem, 1);
  if (!id) return fail(id.error());
  if (!srv.world) {
    // The whole world in this value: its own item store takes the new item.
    itemStore store;
    // The empty character and inventory stand for "no player", as in the item edit's storeFor:
    // this change replaces nobody's items.
    if (auto taken = itemStoreOf(srv, character{}, playerInventory{})) store = std::move(*taken);
    else return fail(taken.error());
    // The store's last id must cover the new item. With a last id of 40 and a new id of 41 it
    // becomes 41; a higher last id stays.
    store.LastID = std::max(store.LastID, *id);
    store.Items[*id] = record;
    if (error err = writeItemStore(srv, std::move(store))) return fail(err);
    // The counter in memory moves only after the write has succeeded.
    srv.nextItem = std::max(srv.nextItem, *id);
    return *id;
  }
  // With a world the new item goes straight to the database writer, and no zone's memory is
  // changed. The write keeps only the address of the content, which must outlive it.
  auto write = std::make_shared<unassignedItemWrite>();
  write->id = *id;
  write->record = record;
  write->content = &content;
  if (error err = srv.databaseWriter.commit(write)) return fail(err);
  return *id;
}

namespace {

// An unreadable form, a missing template and one that is not a number all end in the same 400
// answer.
void serveCreateItem(server* srv, const pageRequest& req, pageResponse& res) {
  const auto form = requestForm(req, req.bodyError);
  const auto templateID = form ? decimalNumberOf(form->get("template")) : std::nullopt;
  if (!templateID) {
    writePlainError(res, 400, invalidItemTemplate().message());
    return;
  }
  auto id = createUnassignedItem(*srv, *templateID);
  if (!id) {
    // Only a refused template is the request's fault; a failed reservation or write is answered
    // with 500.
    writePlainError(res, is(id.error(), invalidItemTemplate()) ? 400 : 500, id.error().message());
    return;
  }
  // The 303 makes the browser fetch the new item's page with GET, so reloading that page does not
  // create a second item.
  writeRedirect(req, res, fmt::format("{}admin/items/{}", srv->baseURL, *id), 303);
}

}  // namespace

// One shared error object, built on first use, that callers compare with through `is` to tell a
// bad template from other failures.
const error& invalidItemTemplate() {
  static const error e("Invalid item template");
  return e;
}

page itemsPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveItems(&s, req, res); }};
}

page itemPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveItem(&s, req, res); }};
}

// Unlike the two pages above, this one reads a posted form, so it also passes a form limit.
page createItem() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveCreateItem(&s, req, res); },
                   consoleFormLimit};
}

}  // namespace qv
