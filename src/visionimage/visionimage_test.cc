/*
 * Runs the sniffing, dimension and fitting functions on small images generated in memory. The
 * fitting cases follow the order of Fit's checks loosely: unchanged, scaled, too many pixels,
 * undecodable and unsupported. Exact error texts are compared, so rewording a message in Fit means
 * changing it here too.
 */
#include "visionimage/visionimage.h"

#include <gtest/gtest.h>

#include "visionimage/images_test.h"

namespace qm::visionimage {
namespace {

TEST(VisionImage, DetectMimeAndExt) {
  // The GIF text becomes a std::string that stops at its first zero byte, leaving seven bytes; the
  // signature needs six.
  struct Case {
    std::string bytes, mime;
  } cases[] = {
      {testing::PNG(2, 2), "image/png"},
      {testing::JPEG(2, 2), "image/jpeg"},
      {"GIF89a\x01\x00\x01\x00", "image/gif"},
      {testing::WebP(2, 2), "image/webp"},
      {"BM not a supported one", ""},
      {"plain text", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectMime(c.bytes), c.mime) << c.bytes.substr(0, 8);
  EXPECT_EQ(Ext(" IMAGE/JPEG "), ".jpg");
  EXPECT_EQ(Ext("image/webp"), ".webp");
  EXPECT_EQ(Ext("image/gif"), ".gif");
  EXPECT_EQ(Ext("image/png"), ".png");
  EXPECT_EQ(Ext("image/bmp"), "");
}

TEST(VisionImage, FitKeepsScalesAndRefuses) {
  int w = 0, h = 0;
  // 1568 is exactly the limit, so this image must come back byte for byte and not be encoded
  // again.
  std::string exact = testing::PNG(1568, 1000);
  auto same = Fit(exact, "image/png");
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(same->bytes, exact);
  EXPECT_EQ(same->mime, "image/png");

  auto halved = Fit(testing::PNG(3136, 2000), "image/png");
  ASSERT_TRUE(halved.has_value()) << halved.error().Message();
  EXPECT_EQ(halved->mime, "image/png");
  ASSERT_TRUE(Dimensions(halved->bytes, halved->mime, w, h));
  EXPECT_EQ(w, 1568);
  EXPECT_EQ(h, 1000);

  // Here the height is the longer side, which exercises the other branch of the scaling.
  auto tall = Fit(testing::JPEG(1000, 3001), "image/jpeg");
  ASSERT_TRUE(tall.has_value()) << tall.error().Message();
  EXPECT_EQ(tall->mime, "image/jpeg");
  ASSERT_TRUE(Dimensions(tall->bytes, tall->mime, w, h));
  EXPECT_EQ(h, 1568);
  EXPECT_EQ(w, 522);  // 1000 * 1568 / 3001, truncated

  // A WebP that needs scaling comes out as JPEG, so both the reported mime and the actual bytes
  // are checked.
  auto webp = Fit(testing::WebP(2000, 1600), "image/webp");
  ASSERT_TRUE(webp.has_value()) << webp.error().Message();
  EXPECT_EQ(webp->mime, "image/jpeg");
  EXPECT_EQ(DetectMime(webp->bytes), "image/jpeg");

  // 8000 x 7000 is 56,000,000 pixels, so the header alone is enough for a refusal.
  auto huge = Fit(testing::PNGClaiming(8000, 7000), "image/png");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(Is(huge.error(), ErrVisionBudget));
  EXPECT_EQ(huge.error().Message(),
            "image does not fit the vision budget: 8000x7000 is past the 50000000-pixel decode limit, so it cannot "
            "be downscaled — shrink it first");

  // 12,000,000 pixels pass the limit, so decoding is attempted and fails: the data holds only a
  // 4x4 image.
  auto truncated = Fit(testing::PNGClaiming(4000, 3000), "image/png");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().Message(),
            "image does not fit the vision budget: 4000x3000 failed to decode past its header");

  auto garbage = Fit("not an image at all", "image/jpeg");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().Message(),
            "image does not fit the vision budget: the bytes do not decode as image/jpeg, so its dimensions cannot be "
            "checked");
  auto bmp = Fit("BM", "image/bmp");
  ASSERT_FALSE(bmp.has_value());
  EXPECT_TRUE(Is(bmp.error(), ErrVisionBudget));
  EXPECT_EQ(bmp.error().Message(),
            "image does not fit the vision budget: no decoder for image/bmp here, so its dimensions cannot be checked");
}

}  // namespace
}  // namespace qm::visionimage
