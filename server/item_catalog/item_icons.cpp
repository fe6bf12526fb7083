/*
 * Recolours nothing but changes alpha: an icon is decoded to raw RGBA, its key-coloured pixels are
 * made transparent, and the pixels are encoded to a new PNG. transparentItemIcon runs the three
 * steps and passes on the first error. The libspng contexts live inside decodeIcon and encodeIcon,
 * so just the plain iconPixels buffer travels between them.
 */
#include "item_catalog/item_icons.hpp"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace qv {

namespace {

using iconPNGContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

error iconPNGError(int code) { return error(std::string("png: ") + spng_strerror(code)); }

struct iconPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Four bytes per pixel in the order red, green, blue, alpha, with no padding between rows.
  std::vector<std::uint8_t> rgba;
};

result<iconPixels> decodeIcon(std::string_view png) {
  iconPNGContext ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return fail(error("png: cannot create a decoder"));
  // The limits must be set before the header is read, so that an oversized image fails there and
  // not after the buffer is allocated.
  if (int rc = spng_set_image_limits(ctx.get(), maxItemIconSide, maxItemIconSide); rc != 0) {
    return fail(iconPNGError(rc));
  }
  // Ancillary chunks (text, profiles) are not needed and may not grow the
  // decoder's memory beyond a small bound.
  if (int rc = spng_set_chunk_limits(ctx.get(), 1 << 16, 1 << 20); rc != 0) return fail(iconPNGError(rc));
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size()); rc != 0) return fail(iconPNGError(rc));
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return fail(iconPNGError(rc));
  // Width × height × 4: a 48 × 48 icon needs 9216 bytes, and the side limit caps it at 1024 × 1024
  // × 4, or 4 MiB.
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0) return fail(iconPNGError(rc));
  iconPixels out;
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.rgba.resize(size);
  // A transparency chunk becomes alpha; the colours are taken as stored
  // (no gamma), so the key colour stays exactly what the file says.
  if (int rc = spng_decode_image(ctx.get(), out.rgba.data(), out.rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
      rc != 0) {
    return fail(iconPNGError(rc));
  }
  return out;
}

result<std::string> encodeIcon(const iconPixels& icon) {
  iconPNGContext ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return fail(error("png: cannot create an encoder"));
  spng_ihdr ihdr{};
  ihdr.width = icon.width;
  ihdr.height = icon.height;
  // SPNG_FMT_PNG below means the pixels are already in the layout this header declares, so depth
  // and colour type must match the RGBA buffer.
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  // The steps run in order while rc is 0, so the first failure is the one reported.
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) {
    rc = spng_encode_image(ctx.get(), icon.rgba.data(), icon.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  if (rc != 0) return fail(iconPNGError(rc));
  std::size_t length = 0;
  int bufferError = 0;
  // libspng hands the finished buffer to the caller, who must release it with free; the smart
  // pointer does so on both returns.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &length, &bufferError), std::free);
  if (!buffer) return fail(iconPNGError(bufferError));
  // The length is passed explicitly because PNG data contains zero bytes.
  return std::string(static_cast<const char*>(buffer.get()), length);
}

}  // namespace

result<std::string> transparentItemIcon(std::string_view png) {
  auto icon = decodeIcon(png);
  if (!icon) return fail(icon.error());
  for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
    std::uint8_t* p = icon->rgba.data() + i;
    // The match is exact: (0, 255, 0) becomes transparent, while (0, 254, 0) keeps its alpha.
    if (p[0] == 0 && p[1] == 255 && p[2] == 0) p[3] = 0;
  }
  return encodeIcon(*icon);
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view missingItemIconSVG() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\" viewBox=\"0 0 48 48\">"
         "<rect x=\"1\" y=\"1\" width=\"46\" height=\"46\" rx=\"4\" fill=\"#e7edf2\" stroke=\"#a7b8c5\"/>"
         "<text x=\"24\" y=\"31\" font-size=\"24\" text-anchor=\"middle\" fill=\"#526777\">?</text></svg>\n";
}

}  // namespace qv
