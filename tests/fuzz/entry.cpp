// The libFuzzer entry of one target; QV_FUZZ_ENTRY names its function.
#include "fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qv::QV_FUZZ_ENTRY(data, size);
}
