#include "ui/win32/png_writer.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zeffra::ui::win32 {
namespace {

TEST(PngWriter, ChecksumsMatchTheirKnownValues) {
  const char* digits = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(digits), std::strlen(digits)), 0xCBF43926u);
  const char* word = "Wikipedia";
  EXPECT_EQ(adler32(reinterpret_cast<const std::uint8_t*>(word), std::strlen(word)), 0x11E60398u);
}

// Every pixel differs from its neighbours in each channel, alpha included,
// so a swapped channel, a shifted row or a lost block shows.
std::vector<std::uint32_t> pattern(int width, int height) {
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto a = static_cast<std::uint32_t>(255 - (x + y) % 7);
      const auto r = static_cast<std::uint32_t>((x * 37 + y) & 0xFF);
      const auto g = static_cast<std::uint32_t>((y * 53 + x * 3) & 0xFF);
      const auto b = static_cast<std::uint32_t>((x ^ y) & 0xFF);
      pixels.push_back(a << 24 | r << 16 | g << 8 | b);
    }
  }
  return pixels;
}

TEST(PngWriter, ImagesDecodeToTheSamePixels) {
  const struct {
    int width, height;
  } cases[] = {
      {1, 1},
      {3, 5},      // rows of odd length
      {640, 40},   // more than one stored block (65535 bytes each)
      {128, 128},  // a block boundary inside a row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto pixels = pattern(c.width, c.height);
    const std::vector<std::uint8_t> png = encodePng(c.width, c.height, pixels);
    ASSERT_FALSE(png.empty());
    QImage image;
    ASSERT_TRUE(image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
    ASSERT_EQ(image.width(), c.width);
    ASSERT_EQ(image.height(), c.height);
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        ASSERT_EQ(static_cast<std::uint32_t>(image.pixel(x, y)), pixels[static_cast<std::size_t>(y * c.width + x)])
            << "at " << x << "," << y;
      }
    }
  }
}

TEST(PngWriter, RefusesSizesItsPixelsDoNotFill) {
  EXPECT_TRUE(encodePng(0, 4, {}).empty());
  EXPECT_TRUE(encodePng(4, -1, {}).empty());
  EXPECT_TRUE(encodePng(4, 4, std::vector<std::uint32_t>(15)).empty());
  // A size whose rows would overflow a chunk's length is refused before
  // anything is read.
  EXPECT_TRUE(encodePng(1 << 20, 1 << 12, std::vector<std::uint32_t>(4)).empty());
}

}  // namespace
}  // namespace zeffra::ui::win32
