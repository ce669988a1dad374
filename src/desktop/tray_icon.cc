/*
 * Draws the tray's mark from geometry and packs it for the platform. The mark is strokes and a
 * half circle in unit coordinates; markInk measures its inked box, markFit scales and centres that
 * box in the icon, and drawMark turns each pixel's distance from the mark into alpha. encodeIcon
 * wraps the pixels as a PNG inside an ICO, and moodIcon runs the chain once for three moods and
 * hands out references to the stored results.
 */
#include "desktop/tray_icon.h"

#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace qm::desktop {

namespace {

struct stroke {
  unitPoint a, b;
};

// A quill's "P": the stem, the two arms of the bowl and a nib stroke below it.
constexpr std::array<stroke, 4> kStrokes = {{
    {{0, 0}, {0, 10}},
    {{0, 0}, {3, 0}},
    {{0, 6}, {3, 6}},
    {{3, 8}, {6, 10}},
}};
constexpr unitPoint kBowlCentre = {3, 3};
constexpr double kBowlRadius = 3;

// Projects p onto the segment and clamps to its ends; a zero-length stroke counts as a point. For
// the stem, (2, 5) gives t = 0.5 and distance 2, and (0, 12) clamps to t = 1, also distance 2.
double segmentDistance(unitPoint p, const stroke& s) {
  const double dx = s.b.x - s.a.x, dy = s.b.y - s.a.y;
  const double len2 = dx * dx + dy * dy;
  double t = 0;
  if (len2 > 0) t = std::clamp(((p.x - s.a.x) * dx + (p.y - s.a.y) * dy) / len2, 0.0, 1.0);
  const double qx = s.a.x + t * dx - p.x, qy = s.a.y + t * dy - p.y;
  return std::sqrt(qx * qx + qy * qy);
}

double bowlDistance(unitPoint p) {
  // Infinity drops the left half of the circle, so the two arms and the stem close the bowl there.
  if (p.x < kBowlCentre.x) return std::numeric_limits<double>::infinity();
  const double dx = p.x - kBowlCentre.x, dy = p.y - kBowlCentre.y;
  return std::abs(std::sqrt(dx * dx + dy * dy) - kBowlRadius);
}

void appendLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

rgb moodColour(traystate::Mood m) {
  switch (m) {
    case traystate::MoodWorking:
      return {80, 121, 211};
    case traystate::MoodAttention:
      return {173, 114, 39};
    default:
      return {130, 124, 116};
  }
}

double markDistance(unitPoint p) {
  double d = bowlDistance(p);
  for (const auto& s : kStrokes) d = std::min(d, segmentDistance(p, s));
  return d;
}

markBox markInk() {
  // The box starts inside out, so the first point sets all four sides.
  markBox box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  auto grow = [&](unitPoint p) {
    box.left = std::min(box.left, p.x - kStrokeHalfWidth);
    box.top = std::min(box.top, p.y - kStrokeHalfWidth);
    box.right = std::max(box.right, p.x + kStrokeHalfWidth);
    box.bottom = std::max(box.bottom, p.y + kStrokeHalfWidth);
  };
  for (const auto& s : kStrokes) {
    grow(s.a);
    grow(s.b);
  }
  // The bowl's rightmost point; its top and bottom are the ends of the arms, already counted.
  grow({kBowlCentre.x + kBowlRadius, kBowlCentre.y});
  return box;
}

markFitting markFit(const markBox& box) {
  const double w = box.right - box.left, h = box.bottom - box.top;
  markFitting f;
  // The tighter side decides. The ink is 7.7 by 11.7 units, so s = 52 / 11.7, about 4.44 pixels
  // per unit, which leaves 6 pixels above and below.
  f.s = std::min(52 / w, 52 / h);
  f.ox = (kIconSize - w * f.s) / 2 - box.left * f.s;
  f.oy = (kIconSize - h * f.s) / 2 - box.top * f.s;
  return f;
}

std::vector<uint8_t> drawMark(rgb colour) {
  const markFitting f = markFit(markInk());
  std::vector<uint8_t> px(static_cast<size_t>(kIconSize) * kIconSize * 4, 0);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const unitPoint p{(x + 0.5 - f.ox) / f.s, (y + 0.5 - f.oy) / f.s};
      // Coverage is 0.5 on the ink's edge, 1 from half a pixel inside and 0 from half a pixel
      // outside, which smooths the outline.
      const double coverage = std::clamp((kStrokeHalfWidth - markDistance(p)) * f.s + 0.5, 0.0, 1.0);
      if (coverage == 0) continue;
      uint8_t* o = &px[(static_cast<size_t>(y) * kIconSize + x) * 4];
      o[0] = colour.r;
      o[1] = colour.g;
      o[2] = colour.b;
      o[3] = static_cast<uint8_t>(255 * coverage);
    }
  }
  return px;
}

std::string encodeIcon(const std::vector<uint8_t>& rgba, int width, int height) {
  std::string png;
  const int ok = stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &png, width, height, 4, rgba.data(), width * 4);
  if (!ok || png.empty()) return "";
  std::string ico;
  appendLE(ico, 0, 2);
  appendLE(ico, 1, 2);
  appendLE(ico, 1, 2);
  ico += static_cast<char>(width & 0xFF);
  ico += static_cast<char>(height & 0xFF);
  ico += '\0';
  ico += '\0';
  appendLE(ico, 1, 2);
  appendLE(ico, 32, 2);
  appendLE(ico, static_cast<uint32_t>(png.size()), 4);
  // The PNG starts after the 6-byte header and the one 16-byte entry.
  appendLE(ico, 22, 4);
  return ico + png;
}

const platform::TrayImage& moodIcon(traystate::Mood m) {
  static std::once_flag once;
  static std::array<platform::TrayImage, 3> icons;
  // Threads may ask at the same time; the first builds all three and the others wait. The index
  // doubles as the mood's value, so the moods must stay numbered 0 to 2.
  std::call_once(once, [] {
    for (int i = 0; i < 3; ++i) {
      auto& icon = icons[static_cast<size_t>(i)];
      icon.Width = icon.Height = kIconSize;
      icon.RGBA = drawMark(moodColour(static_cast<traystate::Mood>(i)));
      icon.ICO = encodeIcon(icon.RGBA, kIconSize, kIconSize);
    }
  });
  const int i = std::clamp(static_cast<int>(m), 0, 2);
  return icons[static_cast<size_t>(i)];
}

}  // namespace qm::desktop
