#pragma once
// The syllables random visitor names are made of: one from each list, joined.
#include <string>
#include <vector>

namespace qv {

// 165 syllables: each of the 18 consonants b c d f g h j k l m n p r s t v w z
// followed by each vowel a e i o u, then each of the 15 clusters bl br cl cr
// dr fl fr gl gr pl pr sl sn st tr followed by each vowel.
const std::vector<std::string>& visitorFirstSyllables();

// 300 syllables: for each of the 15 consonants b d f g j k l m n p r s t v z,
// the endings a e i o u, an en in on un, al el il ol ul, am em im om um.
const std::vector<std::string>& visitorSecondSyllables();

}  // namespace qv
