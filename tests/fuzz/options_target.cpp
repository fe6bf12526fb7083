// The command line: parsing, the checks of the values, and the path forms.
#include "fuzz_targets.hpp"

#include "app/options.hpp"

#include <cstdlib>
#include <string>

namespace qv {

int fuzzOptions(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(arg));
  const parsedOptions parsed = parseOptions(args);
  if (parsed.exitStatus < 0) {
    (void)validateOptions(parsed.options);
  } else if (parsed.exitStatus != 0 && parsed.exitStatus != 2) {
    std::abort();
  }
  for (const auto& a : args) {
    const std::string clean = cleanPath(a);
    // The clean form is a fixed point.
    if (cleanPath(clean) != clean) std::abort();
    (void)validBaseURL(a);
  }
  return 0;
}

}  // namespace qv
