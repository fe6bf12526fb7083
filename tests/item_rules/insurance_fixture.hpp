#pragma once
// The use fixture with the insurance terminals 4-5 m from the character on
// 950: a reclaim terminal and a scanner whose requirement list asks for a
// level above 0, and a three-level experience table.
#include "use_fixture.hpp"

namespace qv {

struct insuranceTerminalTest : useTest {
  static constexpr std::uint32_t reclaimTerminal = 3221226049, scanner = 3221226033, scannerTemplate = 509;

  void SetUp() override {
    useTest::SetUp();
    content.Insurance.Reclaim[reclaimTerminal] = TerminalLocation{.Playfield = 950, .Position = {104, 10, 100}};
    ItemFunction f;
    f.ID = 53032;
    f.Requirements = {ItemRequirement{54, 0, 2}};
    ItemSection section;
    section.Type = 2;
    section.Functions = std::vector<ItemFunction>{f};
    addRecord(scannerTemplate, 51005, {}, {section});
    content.Insurance.Scanners[scanner] =
        InsuranceScanner{.Template = scannerTemplate, .Playfield = 950, .Position = {100, 10, 104}, .Arrival = {}};
    content.ExperienceTable = {1000, 2000, 4000};
  }
};

}  // namespace qv
