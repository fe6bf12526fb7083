#pragma once
// The words for the numbered character choices (profession, side, breed,
// sex), shared by the console's character editor and the browser client's
// creation form, which is given them at build time (tools/client_tree.cpp).
// Header only and free of includes beyond the standard library, so that the
// build-time generator can use it without linking the server.

#include <array>
#include <cstdint>
#include <string_view>

namespace qv {

struct choiceName {
  std::uint16_t value;
  std::string_view text;
};

inline constexpr std::array<choiceName, 12> professionNames{{{1, "Soldier"},
                                                             {2, "Martial Artist"},
                                                             {3, "Engineer"},
                                                             {4, "Fixer"},
                                                             {5, "Agent"},
                                                             {6, "Adventurer"},
                                                             {7, "Trader"},
                                                             {8, "Bureaucrat"},
                                                             {9, "Enforcer"},
                                                             {10, "Doctor"},
                                                             {11, "Technician"},
                                                             {12, "Mystic"}}};

inline constexpr std::array<choiceName, 4> sideNames{{{0, "Neutral"}, {1, "Clan"}, {2, "Syndicate"}, {3, "Unknown"}}};

inline constexpr std::array<choiceName, 8> breedNames{{{0, "Unspecified"},
                                                       {1, "Baseline"},
                                                       {2, "Nimble"},
                                                       {3, "Adept"},
                                                       {4, "Brute"},
                                                       {5, "Unknown"},
                                                       {6, "Creature"},
                                                       {7, "Unknown"}}};

inline constexpr std::array<choiceName, 4> sexNames{
    {{0, "Unspecified"}, {1, "Brute / creature"}, {2, "Male"}, {3, "Female"}}};

// The word of `value` in `names`, empty when it has none.
template <std::size_t N>
constexpr std::string_view choiceText(const std::array<choiceName, N>& names, std::uint16_t value) {
  for (const choiceName& n : names) {
    if (n.value == value) return n.text;
  }
  return {};
}

}  // namespace qv
