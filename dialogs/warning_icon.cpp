#include "dialogs/warning_icon.h"

#include <algorithm>
#include <cmath>

namespace zeffra {

namespace {

// Signed distance of (x, y) from the line through a and b, positive on the
// side where the triangle lies (the points are given clockwise on screen).
double edgeDistance(double ax, double ay, double bx, double by, double x, double y) {
  const double dx = bx - ax;
  const double dy = by - ay;
  return ((x - ax) * dy - (y - ay) * dx) / std::hypot(dx, dy) * -1.0;
}

}  // namespace

ui::Image warningIcon(int size) {
  size = std::max(size, 8);
  ui::Image image;
  image.width = size;
  image.height = size;
  image.pixels.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(size), kIconTransparent);

  const double s = size;
  // Apex at the top middle, base along the bottom row.
  const double apexX = s / 2.0, apexY = 0.5;
  const double rightX = s - 0.5, rightY = s - 1.0;
  const double leftX = 0.5, leftY = s - 1.0;
  const double border = std::max(1.0, s / 16.0);

  // The mark: a bar and a dot, both `bar` pixels wide and centred.
  const int bar = std::max(2, size / 8);
  const int barLeft = (size - bar) / 2;
  const int barTop = size * 11 / 32;
  const int barBottom = size * 21 / 32;  // exclusive
  const int dotTop = size * 24 / 32;
  const int dotBottom = dotTop + bar;

  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double px = x + 0.5;
      const double py = y + 0.5;
      const double d1 = edgeDistance(apexX, apexY, rightX, rightY, px, py);
      const double d2 = edgeDistance(rightX, rightY, leftX, leftY, px, py);
      const double d3 = edgeDistance(leftX, leftY, apexX, apexY, px, py);
      const double inside = std::min({d1, d2, d3});
      if (inside < 0) continue;
      std::uint32_t colour = inside < border ? kIconBlack : kIconYellow;
      const bool inBarColumns = x >= barLeft && x < barLeft + bar;
      if (inBarColumns && ((y >= barTop && y < barBottom) || (y >= dotTop && y < dotBottom))) colour = kIconBlack;
      image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] = colour;
    }
  }
  return image;
}

const WarningIcon& warningIconImages() {
  static const WarningIcon icon{warningIcon(32), warningIcon(16)};
  return icon;
}

}  // namespace zeffra
