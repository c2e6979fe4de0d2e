/*
 * Checks the Qt style conversions against fixed expectations. A table of model fonts is checked
 * for family lists, pixel sizes and stretch, and a table of colours for plain and system decoding.
 * Image conversion is checked with a pixel round trip, the size guard, and a drawn warning icon.
 */
#include "ui/qt/qt_style.h"

#include "ui/qt/qt_renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeffra::ui::qt {
namespace {

// Fonts and painting need the process's QApplication, which a renderer makes.
class QtStyle : public ::testing::Test {
 protected:
  // Default options are enough, because only constructing the renderer matters here.
  QtRenderer qt{QtOptions{}};
};

TEST_F(QtStyle, FontsKeepTheirNameAndMapToAnInstalledFamily) {
  struct Case {
    std::string what;
    Font font;
    std::string substitute;
    int pixels;
  };
  // The expected sizes follow qtFont's rules: -13 gives 13, the cell height 18 gives 18*5/6 = 15,
  // and height 0 keeps the default 11.
  const std::vector<Case> cases = {
      {"Latin default", Font{}, "DejaVu Sans", 11},
      {"Tahoma bold at 13 px", Font{"Tahoma", -13, {true}, clWindowText, kDefaultCharset}, "DejaVu Sans", 13},
      {"Japanese charset", Font{"MS Gothic", -12, {}, clWindowText, kShiftJisCharset}, "Noto Sans CJK JP", 12},
      {"Japanese font name alone", Font{"MS Gothic", -11, {}, clWindowText, kDefaultCharset}, "Noto Sans CJK JP", 11},
      {"Big5 charset", Font{"MS Sans Serif", -12, {}, clWindowText, kChineseBig5Charset}, "Noto Sans CJK TC", 12},
      {"Chinese font name", Font{"PMingLiU", -12, {}, clWindowText, kDefaultCharset}, "Noto Sans CJK TC", 12},
      {"positive height is the cell", Font{"Arial", 18, {}, clWindowText, kAnsiCharset}, "DejaVu Sans", 15},
      {"zero height", Font{"Arial", 0, {}, clWindowText, kAnsiCharset}, "DejaVu Sans", 11},
      {"fixed pitch keeps its columns", Font{"Courier New", -13, {}, clWindowText, kDefaultCharset}, "DejaVu Sans Mono",
       13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QFont f = qtFont(c.font);
    // There must be at least two families, the model's name and then the substitute; the Japanese
    // fallback that Latin fonts add third is not checked.
    ASSERT_GE(f.families().size(), 2);
    EXPECT_EQ(f.families().at(0).toStdString(), c.font.name);
    EXPECT_EQ(f.families().at(1).toStdString(), c.substitute);
    EXPECT_EQ(f.pixelSize(), c.pixels);
    EXPECT_EQ(f.bold(), c.font.style.bold);
    // Only the Latin substitute is set semi-condensed.
    EXPECT_EQ(f.stretch(), c.substitute == "DejaVu Sans" ? int(QFont::SemiCondensed) : int(QFont::AnyStretch));
  }
}

TEST_F(QtStyle, ColoursAreBlueGreenRedOrSystemColours) {
  struct Case {
    Color color;
    QColor expected;
  };
  // 0x00336699 shows the byte order, with low byte 0x99 as red; the system colours check entries
  // of the classic table.
  const std::vector<Case> cases = {
      {clRed, QColor(255, 0, 0)},       {clBlue, QColor(0, 0, 255)},       {0x00336699, QColor(0x99, 0x66, 0x33)},
      {clBtnFace, QColor(240, 240, 240)}, {clWindow, QColor(255, 255, 255)}, {clWindowText, QColor(0, 0, 0)},
      {clHotLight, QColor(0, 0x66, 0xCC)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qtColor(c.color), c.expected) << std::hex << c.color;
  }
}

TEST_F(QtStyle, ImagesKeepTheirPixelsAndIconsAreDrawn) {
  Image image;
  image.width = 2;
  image.height = 1;
  // The values come back unchanged as Qt's 0xAARRGGBB, including the half alpha of the second
  // pixel.
  image.pixels = {0xFFFF0000, 0x8000FF00};
  const QImage q = qtImage(image);
  ASSERT_EQ(q.size(), QSize(2, 1));
  EXPECT_EQ(q.pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(q.pixel(1, 0), 0x8000FF00u);

  // Too few pixels for the size: no image rather than a read past the end.
  image.pixels.pop_back();
  EXPECT_TRUE(qtImage(image).isNull());

  const QImage warning = qtImage(Image::builtIn(kIconWarning, 32));
  ASSERT_EQ(warning.size(), QSize(32, 32));
  // The yellow triangle fills the middle; the corners stay transparent.
  EXPECT_EQ(qAlpha(warning.pixel(0, 0)), 0);
  int yellow = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const QColor c = warning.pixelColor(x, y);
      // Counts only opaque, strongly yellow pixels; the antialiased edges and the black '!' are
      // excluded.
      if (c.red() > 200 && c.green() > 150 && c.blue() < 80 && c.alpha() == 255) ++yellow;
    }
  }
  // More than 200 of the 1024 pixels must match.
  EXPECT_GT(yellow, 200);
}

}  // namespace
}  // namespace zeffra::ui::qt
