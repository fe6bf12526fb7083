#pragma once
// How console pages show items: the icon markup, the link to a template's
// catalog page and the "Catalog properties" tables of an item's stats at its
// quality. Every page that lists items writes them through these, so an item
// looks the same on every page.
#include "console/html_writer.hpp"

#include <cstdint>
#include <string>

namespace qv {

struct gameContent;
struct Item;
struct ownedItem;

// The icon of a template record: an image from "admin/item-icons/N" when the
// record's first icon stat (79) is not zero, else an empty 32 × 32 box titled
// "No item icon available" (also for no record).
std::string itemIcon(const Item* record);

// "<a href='admin/items/catalog/T'>name</a>": the template's escaped name,
// "(empty)" when it is blank. The template must exist in the content.
std::string catalogItemLink(const gameContent& content, std::uint32_t templateID);

// The two property tables of an item: its template, qualities and kinds (with
// the shop-sale refusal of a NoDrop item), then one row per stat of the
// template record with its value at the item's quality and its meaning.
void itemCatalogProperties(htmlWriter& w, const gameContent& content, const ownedItem& item, const Item& record);

}  // namespace qv
