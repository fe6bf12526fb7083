// The item tables: the item records, item families and combinations.
#include "gamedata/loaders.hpp"
#include "gamedata/npc_outfits.hpp"
#include "protocol/identity_types.hpp"

namespace qv {

namespace {

// Interns texts so that records with equal names or descriptions share one copy.
class stringTable {
 public:
  void intern(sharedText& t) {
    if (t.data() == nullptr) return;
    auto [it, inserted] = texts_.try_emplace(std::string_view(t.str()), t);
    if (!inserted) t = it->second;
  }

 private:
  std::unordered_map<std::string_view, sharedText> texts_;
};

// Decodes every document of one item file and appends the records.
error loadItems(const embeddedFS& files, const std::string& name, stringTable& strings, std::deque<Item>& out) {
  auto text = files.readFile(name);
  if (!text) return text.error();
  auto docs = parseYAMLDocuments(*text);
  if (!docs) return wrapf(docs.error(), "gamedata {}: {}", name, docs.error());
  for (const auto& doc : *docs) {
    if (yamlNull(doc)) continue;  // an empty document between separators holds no record
    Item item;
    if (error e = decodeValue(doc, item)) return wrapf(e, "gamedata {}: {}", name, e);
    strings.intern(item.Name);
    strings.intern(item.Description);
    out.push_back(std::move(item));
  }
  return {};
}

error loadItemFiles(const embeddedFS& files, gameContent& c) {
  if (error e = loadYAML(files, "items.yaml", c.ItemCatalogInfo)) return e;
  // The header's counts only describe the set; the deque keeps records in
  // place as it grows, so the indexes below can point into it.
  auto names = files.glob("items/*.yaml");
  if (!names) return names.error();
  stringTable strings;
  for (const auto& name : *names) {
    if (error e = loadItems(files, name, strings, c.ItemRecords)) return e;
  }
  for (const Item& item : c.ItemRecords) {
    if (item.RecordType == itemRecordType) {
      c.ItemsByID[item.ID] = &item;
    } else if (item.RecordType == nanoRecordType) {
      c.NanosByID[item.ID] = &item;
    }
  }
  return {};
}

// NPC spawn and restore code equips the built-in outfits without checking the
// templates, so each must be a wearable item (kind 51022) with a quality.
error checkOutfitTemplates(const gameContent& c) {
  for (std::uint32_t t : npcOutfitTemplates()) {
    const Item* i = c.item(t);
    if (i == nullptr || i->Kind() != gearIdentity || !i->Quality || *i->Quality == 0) {
      return errorf("NPC outfit template {} is not a wearable item with a quality", t);
    }
  }
  return {};
}

error loadItemFamilies(const embeddedFS& files, gameContent& c) {
  std::vector<std::array<std::uint32_t, 2>> pairs;
  if (error e = loadYAML(files, "item_families.yaml", pairs)) return e;
  for (const auto& [low, high] : pairs) {
    const Item* lo = c.item(low);
    const Item* hi = c.item(high);
    bool ok = lo != nullptr && hi != nullptr && lo->Quality && hi->Quality && *lo->Quality != 0 &&
              *lo->Quality < *hi->Quality && lo->Kind() == hi->Kind() && !c.ItemFamilies.contains(low) &&
              !c.ItemFamilies.contains(high);
    if (!ok) return errorf("invalid or overlapping item family {}/{}", low, high);
    c.ItemFamilies[low] = {low, high};
    c.ItemFamilies[high] = {low, high};
  }
  return {};
}

error checkCombinations(const gameContent& c) {
  auto usable = [&](std::uint32_t t) {
    const Item* i = c.item(t);
    return i != nullptr && i->Quality && *i->Quality != 0;
  };
  for (const auto& [a, row] : c.ItemCombinations) {
    for (const auto& [b, combination] : row) {
      for (std::uint32_t t : {a, b, combination.Result}) {
        if (!usable(t)) return errorf("item combination {}/{} has invalid template {}", a, b, t);
      }
      if (!combination.Consume[0] && !combination.Consume[1]) {
        return errorf("item combination {}/{} consumes no input", a, b);
      }
    }
  }
  return {};
}

}  // namespace

error loadItemTables(const embeddedFS& files, gameContent& c) {
  if (error e = loadItemFiles(files, c)) return e;
  if (error e = checkOutfitTemplates(c)) return e;
  if (error e = loadItemFamilies(files, c)) return e;
  return {};
}

error loadItemCombinations(const embeddedFS& files, gameContent& c) {
  if (error e = loadYAML(files, "item_combinations.yaml", c.ItemCombinations)) return e;
  if (error e = checkCombinations(c)) return e;
  return {};
}

}  // namespace qv
