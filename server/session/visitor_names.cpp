/*
 * Builds visitor names by drawing one syllable from each of two fixed lists and joining them. A
 * join that is too long or contains a filtered word is thrown away and both syllables are drawn
 * again. The lists are built on first use and never change afterwards, so callers may keep the
 * returned references.
 */
#include "session/visitor_names.hpp"

#include <string_view>

namespace qv {

namespace {

// Every head followed by every tail, heads outermost.
std::vector<std::string> combine(std::initializer_list<std::string_view> heads,
                                 std::initializer_list<std::string_view> tails) {
  std::vector<std::string> out;
  out.reserve(heads.size() * tails.size());
  for (std::string_view h : heads) {
    for (std::string_view t : tails) out.push_back(std::string(h) + std::string(t));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& visitorFirstSyllables() {
  static const std::vector<std::string> syllables = [] {
    // Two-letter syllables come first and three-letter ones after them, 90 and then 75; the draw
    // gives each entry the same weight.
    std::vector<std::string> out =
        combine({"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z"},
                {"a", "e", "i", "o", "u"});
    std::vector<std::string> clusters =
        combine({"bl", "br", "cl", "cr", "dr", "fl", "fr", "gl", "gr", "pl", "pr", "sl", "sn", "st", "tr"},
                {"a", "e", "i", "o", "u"});
    out.insert(out.end(), clusters.begin(), clusters.end());
    return out;
  }();
  return syllables;
}

const std::vector<std::string>& visitorSecondSyllables() {
  static const std::vector<std::string> syllables =
      combine({"b", "d", "f", "g", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z"},
              {"a",  "e",  "i",  "o",  "u",  "an", "en", "in", "on", "un",
               "al", "el", "il", "ol", "ul", "am", "em", "im", "om", "um"});
  return syllables;
}

const std::vector<std::string>& visitorNameFilter() {
  // Vulgar, sexual, scatological, racist and insulting words, and the short
  // forms the syllables can spell.
  static const std::vector<std::string> words = {
      "ass",   "anal", "anus", "arse",  "bitch", "boob", "butt", "cock", "coon", "crap", "cum",  "cunt", "dick",
      "dildo", "dyke", "fag",  "fuck",  "fuk",   "gook", "homo", "jap",  "jiz",  "kike", "knob", "kunt", "nazi",
      "nig",   "nob",  "paki", "penis", "piss",  "poo",  "porn", "pube", "rape", "sex",  "slut", "spic", "tit",
  };
  return words;
}

// Searches the whole join, since a word can form across the seam: "ba" and "nal" pass alone, but
// "banal" contains "anal". The search is case-sensitive, so the name must still be in lower case
// here.
bool usableVisitorName(std::string_view joined) {
  for (const std::string& word : visitorNameFilter()) {
    if (joined.find(word) != std::string_view::npos) return false;
  }
  return true;
}

std::string randomVisitorName(randomSource& random) {
  const auto& first = visitorFirstSyllables();
  const auto& second = visitorSecondSyllables();
  for (;;) {
    std::string joined = first[random.below(first.size())] + second[random.below(second.size())];
    // A join has 4 to 6 letters; 6 come from a cluster syllable with a three-letter ending, such
    // as "bra" and "nan".
    if (joined.size() > 5 || !usableVisitorName(joined)) continue;
    // Upper-cased only after the filter has passed; the lists hold plain a to z, so the shift is
    // enough.
    joined[0] = static_cast<char>(joined[0] - 'a' + 'A');
    return "Visitor" + joined;
  }
}

}  // namespace qv
