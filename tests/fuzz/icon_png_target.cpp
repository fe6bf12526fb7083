// The icon conversion over arbitrary bytes. What converts must be a PNG in
// which no pure green pixel is visible, and converting it again must give
// the same bytes.
#include "fuzz_targets.hpp"

#include "item_catalog/item_icons.hpp"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qv {

int fuzzIconPNG(const std::uint8_t* data, std::size_t size) {
  const std::string_view png(reinterpret_cast<const char*>(data), size);
  const auto converted = transparentItemIcon(png);
  if (!converted) return 0;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), converted->data(), converted->size());
  std::size_t bytes = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &bytes) != 0) std::abort();
  std::vector<std::uint8_t> rgba(bytes);
  if (spng_decode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0) != 0) std::abort();
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (rgba[i] == 0 && rgba[i + 1] == 255 && rgba[i + 2] == 0 && rgba[i + 3] != 0) std::abort();
  }
  const auto again = transparentItemIcon(*converted);
  if (!again || *again != *converted) std::abort();
  return 0;
}

}  // namespace qv
