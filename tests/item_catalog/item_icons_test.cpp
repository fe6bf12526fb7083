/*
 * Checks how item icons are converted, by building tiny PNGs in memory, passing them through
 * transparentItemIcon and decoding the result again. Pure green must come out fully transparent
 * from every source format tried, while other pixels keep their exact colour and alpha. Bad input
 * must be refused with an error that starts with "png: ". The last test matches the text of the
 * placeholder SVG.
 */
#include "item_catalog/item_icons.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

using iconTestContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// A PNG of `width` × 1 pixels of the given colour type and 8-bit samples.
std::string encodeTestPNG(std::uint32_t width, std::uint8_t colourType, const std::vector<std::uint8_t>& samples,
                          const std::vector<std::array<std::uint8_t, 3>>& palette = {}) {
  iconTestContext ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  // Without this option the encoder has no buffer of its own to write to, and spng_get_png_buffer
  // below would have nothing to return.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = 1;
  ihdr.bit_depth = 8;
  ihdr.color_type = colourType;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (!palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      plte.entries[i] = {palette[i][0], palette[i][1], palette[i][2], 0};
    }
    spng_set_plte(ctx.get(), &plte);
  }
  // SPNG_FMT_PNG means the samples are already in the layout of the header's colour type: three
  // bytes a pixel for truecolour, one palette index for indexed images. Finalizing writes the
  // closing chunk.
  EXPECT_EQ(spng_encode_image(ctx.get(), samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t length = 0;
  int err = 0;
  // libspng hands the encoded buffer over to the caller, who must release it with free; the string
  // returned below is a copy of it.
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx.get(), &length, &err), std::free);
  return std::string(static_cast<const char*>(buf.get()), length);
}

// The RGBA pixels of a PNG and its colour type.
std::vector<std::uint8_t> decodeTestPNG(const std::string& png, std::uint8_t& colourType) {
  iconTestContext ctx(spng_ctx_new(0), spng_ctx_free);
  // The context reads from this memory without copying it, so the string has to outlive the
  // context.
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
  colourType = ihdr.color_type;
  std::size_t size = 0;
  // At four bytes a pixel, the three-pixel images give 12 bytes, whatever format the PNG itself
  // has.
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
  return out;
}

TEST(ItemIcons, PureGreenBecomesTransparentWhateverTheSourceFormat) {
  // Pixels: the key colour, its neighbour, another colour.
  const std::vector<std::uint8_t> expected{0, 255, 0, 0, 0, 254, 0, 255, 10, 20, 30, 255};
  struct formatCase {
    const char* what;
    std::string png;
    std::vector<std::uint8_t> expected;
  };
  // The neighbour 0, 254, 0 is one step from the key and must stay opaque, so the match is exact
  // and has no tolerance. A key pixel whose alpha is 128 still drops to 0.
  const formatCase cases[] = {
      {"RGB", encodeTestPNG(3, SPNG_COLOR_TYPE_TRUECOLOR, {0, 255, 0, 0, 254, 0, 10, 20, 30}), expected},
      {"RGBA with a half-transparent key",
       encodeTestPNG(3, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {0, 255, 0, 128, 0, 254, 0, 255, 10, 20, 30, 255}), expected},
      // Colours stay as they are, not premultiplied: a half-transparent pixel keeps its full colour.
      {"RGBA keeps colours of translucent pixels",
       encodeTestPNG(2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {200, 100, 50, 64, 0, 255, 0, 0}),
       {200, 100, 50, 64, 0, 255, 0, 0}},
      {"palette", encodeTestPNG(3, SPNG_COLOR_TYPE_INDEXED, {0, 1, 2}, {{0, 255, 0}, {0, 254, 0}, {10, 20, 30}}),
       expected},
  };
  for (const formatCase& c : cases) {
    ASSERT_FALSE(c.png.empty()) << c.what;
    const auto converted = transparentItemIcon(c.png);
    ASSERT_TRUE(converted) << c.what << ": " << converted.error().message();
    std::uint8_t colourType = 0;
    EXPECT_EQ(decodeTestPNG(*converted, colourType), c.expected) << c.what;
    // The output is RGBA even for RGB and palette sources, because it has to carry an alpha
    // channel.
    EXPECT_EQ(colourType, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) << c.what;
  }
}

TEST(ItemIcons, RefusesWhatIsNoPNGAndImagesBeyondTheLimit) {
  const std::string valid = encodeTestPNG(1, SPNG_COLOR_TYPE_TRUECOLOR, {1, 2, 3});
  std::string truncated = valid.substr(0, valid.size() / 2);
  // A header that announces a width far above the limit, with its checksum
  // made right: the refusal comes before anything is decoded.
  std::string huge = valid;
  // The width is a big-endian number in bytes 16 to 19, after the 8-byte signature, the chunk
  // length and the chunk type. Setting byte 17 to 0x10 turns a width of 1 into 0x00100001, which
  // is 1,048,577 pixels.
  huge[17] = 0x10;
  // The checksum covers the 4 type bytes and the 13 header bytes from offset 12, and is stored
  // high byte first at offset 29. Left stale, it could cause the refusal in place of the width.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17);
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  for (const std::string& bad : {std::string(), std::string("not a png"), truncated, huge}) {
    const auto converted = transparentItemIcon(bad);
    ASSERT_FALSE(converted) << bad.size();
    // A match at position 0 means the message starts with the prefix.
    EXPECT_EQ(converted.error().message().rfind("png: ", 0), 0u) << converted.error().message();
  }
}

TEST(ItemIcons, PlaceholderIsTheQuestionMarkTile) {
  const std::string svg(missingItemIconSVG());
  EXPECT_NE(svg.find("width=\"48\" height=\"48\""), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"1\" y=\"1\" width=\"46\" height=\"46\" rx=\"4\" fill=\"#e7edf2\" stroke=\"#a7b8c5\"/>"),
            std::string::npos);
  EXPECT_NE(svg.find("text-anchor=\"middle\" fill=\"#526777\">?</text>"), std::string::npos);
}

}  // namespace
}  // namespace qv
