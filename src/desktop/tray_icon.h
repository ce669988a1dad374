// The tray's icons, drawn at run time: the product's monogram in the colour
// of a mood, 64 × 64 RGBA, and the same picture as an ICO file holding one PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system_tray.h"
#include "traystate/tracker.h"

namespace qm::desktop {

struct rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// Grey, blue, amber.
rgb moodColour(traystate::Mood m);

struct unitPoint {
  double x = 0, y = 0;
};
struct markBox {
  double left = 0, top = 0, right = 0, bottom = 0;
};
struct markFitting {
  double s = 0, ox = 0, oy = 0;  // pixels per unit and offsets
};

inline constexpr double kStrokeHalfWidth = 0.85;
inline constexpr int kIconSize = 64;

// Distance from a unit point to the nearest stroke or the bowl.
double markDistance(unitPoint p);
markBox markInk();
markFitting markFit(const markBox& box);
// 64 × 64 non-premultiplied RGBA rows.
std::vector<uint8_t> drawMark(rgb colour);
// An ICO file with the one PNG image; empty when the PNG encoding fails.
std::string encodeIcon(const std::vector<uint8_t>& rgba, int width, int height);
// The mood's icon, built once per process.
const platform::TrayImage& moodIcon(traystate::Mood m);

}  // namespace qm::desktop
