/*
 * Pins what toolResultImage returns for images that fit, need shrinking, carry the wrong type or
 * are refused, down to the exact label text. The images are generated, base64-encoded and passed
 * in directly, and sizeOf decodes a returned data URL to read its real pixel size. The last test
 * goes through parseToolResult to see how the attached count moves from item to item.
 */
#include "plugin/images.h"

#include <gtest/gtest.h>

#include "hash/base64.h"
#include "plugin/remote_tool_internal.h"
#include "visionimage/images_test.h"
#include "visionimage/visionimage.h"

namespace qm::plugin {
namespace {

namespace img = visionimage::testing;

std::pair<int, int> sizeOf(const std::string& data_url) {
  auto comma = data_url.find(',');
  auto bytes = hash::Base64Decode(data_url.substr(comma + 1)).value();
  int w = 0, h = 0;
  EXPECT_TRUE(visionimage::Dimensions(bytes, visionimage::DetectMime(bytes), w, h));
  return {w, h};
}

TEST(ToolResultImage, LabelsAndFitting) {
  const std::string small = hash::Base64Encode(img::PNG(4, 4));
  auto ok = toolResultImage(" IMAGE/PNG ", small, 0);
  EXPECT_EQ(ok.label, "[image: image/png]");
  EXPECT_EQ(ok.dataURL, "data:image/png;base64," + small) << "an image that fits passes as sent";

  // One pixel too wide: the height becomes 10 * 1568 / 1569 = 9.99, and the expected 9 means the
  // fraction is cut, not rounded.
  auto wide = toolResultImage("image/png", hash::Base64Encode(img::PNG(1569, 10)), 0);
  EXPECT_EQ(wide.label, "[image: image/png]");
  EXPECT_EQ(sizeOf(wide.dataURL), std::make_pair(1568, 9));

  // Declared JPEG, really PNG: the bytes decide, and the URL is built anew.
  auto mislabelled = toolResultImage("image/jpeg", small, 0);
  EXPECT_EQ(mislabelled.label, "[image: image/png]");
  EXPECT_EQ(mislabelled.dataURL, "data:image/png;base64," + small);

  // The label follows the re-encoded output, not the type that was sent: WebP goes in, JPEG is
  // announced.
  auto webp = toolResultImage("image/webp", hash::Base64Encode(img::WebP(2000, 100)), 0);
  EXPECT_EQ(webp.label, "[image: image/jpeg]");

  struct Case {
    const char* what;
    std::string type;
    std::string data;
    int attached;
    std::string label;
  };
  std::string lines = small;
  lines.insert(8, "\r\n\t ");
  // The case needs an encoding that ends in '=': with no padding to strip, the text would stay
  // valid and not be refused.
  std::string unpadded = hash::Base64Encode(img::PNG(3, 3));
  while (unpadded.back() == '=') unpadded.pop_back();
  // The numbers sit just past each limit: attached 5 means five are already there, 4194305
  // characters is one too many, and 10000 x 5001 makes 50010000 pixels against 50000000.
  const Case cases[] = {
      {"sixth image", "image/png", small, 5, "[image omitted: per-result image limit reached]"},
      {"svg", "image/svg+xml", small, 0, "[image omitted: unsupported type image/svg+xml]"},
      {"no data", "", " \n", 0, "[image omitted: no data]"},
      {"too long", "image/png", std::string(4'194'305, 'A'), 0,
       "[image omitted: 4194305 bytes exceeds the 4194304-byte limit]"},
      {"unpadded", "image/png", unpadded, 0, "[image omitted: invalid base64]"},
      {"over the pixel cap", "image/png", hash::Base64Encode(img::PNGClaiming(10000, 5001)), 0,
       "[image omitted: image does not fit the vision budget: 10000x5001 is past the 50000000-pixel decode limit, so "
       "it cannot be downscaled — shrink it first]"},
      {"not an image", "image/png", hash::Base64Encode("plain text, no image"), 0,
       "[image omitted: image does not fit the vision budget: no decoder for  here, so its dimensions cannot be "
       "checked]"},
      {"broken over lines", "image/png", lines, 0, "[image: image/png]"},
  };
  for (const Case& c : cases) {
    auto got = toolResultImage(c.type, c.data, c.attached);
    EXPECT_EQ(got.label, c.label) << c.what;
    // rfind from position 0 is a prefix test: the URL must be empty exactly when the label reports
    // an omission.
    EXPECT_EQ(got.dataURL.empty(), c.label.rfind("[image omitted", 0) == 0) << c.what;
  }
}

TEST(ToolResultImage, ARefusedImageDoesNotCountTowardTheFive) {
  const std::string good = R"({"type":"image","mimeType":"image/png","data":")" + hash::Base64Encode(img::PNG(2, 2)) + "\"}";
  const std::string bad = R"({"type":"image","mimeType":"image/png","data":"@@"})";
  std::string content = bad;
  // Seven items, the bad one first. If its refusal took a place, only four images would be
  // attached instead of five.
  for (int i = 0; i < 6; ++i) content += "," + good;
  auto r = parseToolResult(R"({"content":[)" + content + "]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Images.size(), 5u);
  EXPECT_EQ(r->Output,
            "[image omitted: invalid base64][image: image/png][image: image/png][image: image/png][image: image/png]"
            "[image: image/png][image omitted: per-result image limit reached]");
}

}  // namespace
}  // namespace qm::plugin
