#include "dialogs/warning_icon.h"

#include <gtest/gtest.h>

#include <set>

namespace zeffra {
namespace {

// Both images: the right size, a transparent ground, only the three
// colours, mirrored left to right, and a black mark down the middle of a
// yellow triangle.
TEST(WarningIcon, TriangleWithExclamationMark) {
  const WarningIcon& icon = warningIconImages();
  for (const ui::Image* image : {&icon.large, &icon.small}) {
    const int size = image->width;
    ASSERT_EQ(image->height, size);
    ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(size * size));
    EXPECT_TRUE(image->icon.empty());
    auto at = [&](int x, int y) { return image->pixels[static_cast<std::size_t>(y * size + x)]; };

    std::set<std::uint32_t> colours(image->pixels.begin(), image->pixels.end());
    EXPECT_EQ(colours, (std::set<std::uint32_t>{kIconTransparent, kIconYellow, kIconBlack})) << size;
    EXPECT_EQ(at(0, 0), kIconTransparent);
    EXPECT_EQ(at(size - 1, 0), kIconTransparent);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) ASSERT_EQ(at(x, y), at(size - 1 - x, y)) << size << ": " << x << "," << y;
    }
    // The middle column: the bar, yellow between bar and dot, the dot.
    const int mid = size / 2;
    EXPECT_EQ(at(mid, size / 2), kIconBlack) << size;
    EXPECT_EQ(at(mid, size * 22 / 32), kIconYellow) << size;
    EXPECT_EQ(at(mid, size * 25 / 32), kIconBlack) << size;
    // Yellow beside the bar.
    EXPECT_EQ(at(mid - size / 8 - 1, size / 2), kIconYellow) << size;
  }
  EXPECT_EQ(icon.large.width, 32);
  EXPECT_EQ(icon.small.width, 16);
}

}  // namespace
}  // namespace zeffra
