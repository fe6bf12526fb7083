#pragma once
// Random visitor names: "Visitor" and two syllables, one from each list,
// joined; joins that spell an unwanted word are drawn again.
#include "task/random.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// 165 syllables: each of the 18 consonants b c d f g h j k l m n p r s t v w z
// followed by each vowel a e i o u, then each of the 15 clusters bl br cl cr
// dr fl fr gl gr pl pr sl sn st tr followed by each vowel.
const std::vector<std::string>& visitorFirstSyllables();

// 300 syllables: for each of the 15 consonants b d f g j k l m n p r s t v z,
// the endings a e i o u, an en in on un, al el il ol ul, am em im om um.
const std::vector<std::string>& visitorSecondSyllables();

// The unwanted words (lower case, 3 to 6 letters) no visitor name may hold.
const std::vector<std::string>& visitorNameFilter();

// Whether none of the filter's words occurs in the joined syllables.
bool usableVisitorName(std::string_view joined);

// "Visitor" followed by two joined syllables of at most 5 letters that pass
// the filter, the first letter upper-cased: 11 or 12 characters.
std::string randomVisitorName(randomSource& random);

}  // namespace qv
