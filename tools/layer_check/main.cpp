// qv_layer_check <server dir>: exits 1 and lists every layering problem.
#include "layer_check/layer_check.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv_layer_check <server dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::ifstream in(dir / "layers.txt");
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", (dir / "layers.txt").c_str());
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> problems;
  const auto table = qv::layers::parseLayers(text.str(), problems);
  for (auto& p : qv::layers::checkTree(table, dir)) problems.push_back(std::move(p));
  for (auto& p : qv::layers::checkUnusedPermissions(table, dir)) problems.push_back(std::move(p));
  for (auto& p : qv::layers::checkVocabulary(dir)) problems.push_back(std::move(p));
  for (auto& p : qv::layers::checkSQLPlacement(dir)) problems.push_back(std::move(p));
  // The documents live beside server/, at the top of the source tree.
  for (auto& p : qv::layers::checkDocumentedFiles(std::filesystem::canonical(dir).parent_path()))
    problems.push_back(std::move(p));
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  if (!problems.empty()) {
    std::printf("%zu layering problems\n", problems.size());
    return 1;
  }
  std::printf("layering holds: %zu folders\n", table.order.size());
  return 0;
}
