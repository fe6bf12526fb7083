// The item icon images: converted from the client's resource database, a
// placeholder for an icon it lacks, and 404 for what is no icon id.
#include "console_fixture.hpp"

#include "assets/game_database.hpp"
#include "geometry/scene_geometry.hpp"

#include <spng.h>

namespace qv {
namespace {

struct ItemIconPage : consoleTest {
  std::string session;

  void SetUp() override {
    consoleTest::SetUp();
    auto resources = readGameDatabase(embeddedFiles().sub("assets"));
    ASSERT_TRUE(resources) << resources.error().message();
    srv->geometry = std::make_shared<sceneGeometry>(std::move(*resources), std::map<std::uint32_t, scenePlayfield>{});
    start();
    session = setUp();
  }

  // The RGBA pixels of a PNG answer.
  static std::vector<std::uint8_t> pixelsOf(const std::string& png, std::uint32_t& width) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    spng_ihdr ihdr{};
    EXPECT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
    width = ihdr.width;
    std::size_t size = 0;
    spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(spng_decode_image(ctx.get(), out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
    return out;
  }
};

TEST_F(ItemIconPage, KeyGreenBecomesTransparentItsNeighbourStays) {
  // Icon 9006: key-green corners, a brown frame and a diamond of (0, 254, 0);
  // 9007 the same with half-transparent corners.
  for (const std::uint32_t icon : {9006u, 9007u}) {
    const httpResponse res = get("/admin/item-icons/" + std::to_string(icon), session);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "image/png");
    EXPECT_EQ(res.header("Cache-Control"), "private, max-age=31536000, immutable");
    std::uint32_t width = 0;
    const std::vector<std::uint8_t> px = pixelsOf(std::string(res.content()), width);
    ASSERT_EQ(width, 32u);
    const auto at = [&](std::uint32_t x, std::uint32_t y) { return &px[(y * width + x) * 4]; };
    EXPECT_EQ((std::vector<std::uint8_t>(at(0, 0), at(0, 0) + 4)), (std::vector<std::uint8_t>{0, 255, 0, 0})) << icon;
    EXPECT_EQ((std::vector<std::uint8_t>(at(15, 15), at(15, 15) + 4)), (std::vector<std::uint8_t>{0, 254, 0, 255}))
        << icon;
    EXPECT_EQ(at(10, 3)[3], 255) << icon;
  }
  // The platform answers ranges of the converted image.
  const httpResponse part = serve(
      {.target = "/admin/item-icons/9006", .headers = {{"Cookie", "qv_admin=" + session}, {"Range", "bytes=0-7"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(std::string(part.content()), "\x89PNG\r\n\x1a\n");
}

TEST_F(ItemIconPage, MissingIconsGetThePlaceholderAndBadIdsNotFound) {
  const httpResponse missing = get("/admin/item-icons/9999", session);
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.header("Content-Type"), "image/svg+xml");
  EXPECT_NE(std::string(missing.content()).find("<svg"), std::string::npos);
  EXPECT_EQ(missing.header("Cache-Control"), "no-store");
  for (const char* bad : {"abc", "4294967296", "-1", "+5", "9006x"}) {
    const httpResponse res = get(std::string("/admin/item-icons/") + bad, session);
    EXPECT_EQ(res.status, 404) << bad;
    EXPECT_EQ(res.body, "404 page not found\n") << bad;
  }
  // Behind the sign-in like every console page.
  EXPECT_EQ(get("/admin/item-icons/9006").status, 303);
}

}  // namespace
}  // namespace qv
