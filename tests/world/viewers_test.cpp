// A client's set of shown players or NPCs: its search over ids spread evenly
// and unevenly.
#include "world/viewers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace qv {
namespace {

std::vector<std::uint32_t> idRun(std::uint32_t from, std::uint32_t count, std::uint32_t stride) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(from + i * stride);
  return out;
}

std::vector<std::uint32_t> joined(std::vector<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Filled in a random order, then thinned and stripped of its ends, the set
// holds what a std::set holds and finds what it finds: every id of the set,
// its neighbours and the ends of the id range.
TEST(ViewSet, HoldsAndFindsWhatAnOrderedSetDoesOverEvenAndUnevenIds) {
  constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> widening;
  for (std::uint32_t i = 1; i <= 300; ++i) widening.push_back(i * i * i);
  struct shape {
    const char* name;
    std::vector<std::uint32_t> ids;
  };
  const shape shapes[] = {
      {"a few", {3, 9, 27}},
      {"a dense crowd", idRun(1, 1000, 1)},
      {"a sparse crowd", idRun(5000, 1000, 37)},
      {"two clusters far apart", joined({idRun(10, 300, 1), idRun(4'000'000'000u, 300, 3)})},
      {"one far outlier", joined({idRun(100, 500, 2), {top}})},
      {"the whole id range", joined({{0}, idRun(1, 200, 5), {top - 1, top}})},
      {"widening gaps", widening},
  };
  std::mt19937 rng(7);
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    std::vector<std::uint32_t> probes = {0, 1, top - 1, top};
    for (std::uint32_t id : s.ids) {
      probes.push_back(id);
      if (id > 0) probes.push_back(id - 1);
      if (id < top) probes.push_back(id + 1);
    }
    viewSet set(nullptr, 0);
    std::set<std::uint32_t> model;
    const auto same = [&](const char* stage) {
      SCOPED_TRACE(stage);
      ASSERT_TRUE(set == model);
      for (std::uint32_t p : probes) {
        ASSERT_EQ(set.contains(p), model.contains(p)) << p;
        ASSERT_EQ(set.find(p) == set.end(), !model.contains(p)) << p;
        if (model.contains(p)) {
          ASSERT_EQ(*set.find(p), p);
        }
      }
    };
    std::vector<std::uint32_t> order = s.ids;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::uint32_t id : order) EXPECT_EQ(set.insert(id).second, model.insert(id).second);
    for (std::uint32_t id : order) EXPECT_FALSE(set.insert(id).second);
    same("filled");
    for (std::size_t i = 0; i < order.size(); i += 3) EXPECT_EQ(set.erase(order[i]), model.erase(order[i]));
    same("thinned");
    for (int k = 0; k < 3 && model.size() > 1; ++k) {
      for (const std::uint32_t end : {*model.begin(), *model.rbegin()}) EXPECT_EQ(set.erase(end), model.erase(end));
    }
    same("without its ends");
  }
}

}  // namespace
}  // namespace qv
