#pragma once
// Look-ups over the game content that several item pages share: the template
// a page or a form names, and the access text of a shop template.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct gameContent;
struct Item;

// The item record named by `text`, a decimal template id in 32 bits (digits
// only), when that record exists and has a quality level; else null. Pages
// answer 404 and forms refuse the template on null.
const Item* catalogTemplate(const gameContent& content, std::string_view text);

// Who may use a shop: the requirement lists of the record's use actions
// (type 3), each read as a postfix expression ("(side = Clan OR level > 5)"),
// joined with " AND "; "No faction or profession restriction" without any.
std::string shopAccess(const Item& record);

}  // namespace qv
