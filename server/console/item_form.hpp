#pragma once
// The property form of one item instance: its type, template, quality,
// count and ammunition and, for a portable container, its 21 places. The
// item page renders it and the item edit reads a posted form into a copy of
// the record through the same list.
#include "console/player_form.hpp"
#include "database/item_records.hpp"

#include <vector>

namespace qv {

struct gameContent;

// The fields over `record`, in form order. A portable container whose record
// has no place map gets 21 empty places first, so that its place fields have
// a map to write into.
std::vector<playerFormField> formFields(const gameContent& content, itemRecord& record);

}  // namespace qv
