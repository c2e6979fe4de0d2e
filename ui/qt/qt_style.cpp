/*
 * Translates the form library's fonts, colours and images into Qt values. substituteFamily picks
 * one of four installed families, looking at the charset first and then the font name, and qtFont
 * builds a QFont whose family list puts the model's own name ahead of that substitute. qtColor
 * reads plain colours as 00BBGGRR and looks system colours up in the table below, whose entries
 * are RRGGBB. qtImage either copies ARGB pixels or hands off to builtInIcon, which paints each
 * icon with QPainter on a transparent square.
 */
#include "ui/qt/qt_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <array>
#include <cstdint>
#include <string>

namespace zeffra::ui::qt {

namespace {

// Folds case for ASCII only: bytes outside A-Z, including every byte of a UTF-8 sequence, must
// match exactly, so "courier new" matches "Courier New".
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when name equals any entry under sameName's rules; an empty list gives false.
bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (sameName(name, n)) return true;
  }
  return false;
}

// The desktop's classic colour scheme, by system colour index.
constexpr std::array<std::uint32_t, 31> kSystemColors = {
    0xC8C8C8,  // 0 scroll bar
    0x000000,  // 1 desktop
    0x99B4D1,  // 2 active caption
    0xBFCDDB,  // 3 inactive caption
    0xF0F0F0,  // 4 menu
    0xFFFFFF,  // 5 window
    0x646464,  // 6 window frame
    0x000000,  // 7 menu text
    0x000000,  // 8 window text
    0x000000,  // 9 caption text
    0xB4B4B4,  // 10 active border
    0xF4F7FC,  // 11 inactive border
    0xABABAB,  // 12 application workspace
    0x3399FF,  // 13 highlight
    0xFFFFFF,  // 14 highlight text
    0xF0F0F0,  // 15 button face
    0xA0A0A0,  // 16 button shadow
    0x6D6D6D,  // 17 grey text
    0x000000,  // 18 button text
    0x434E54,  // 19 inactive caption text
    0xFFFFFF,  // 20 button highlight
    0x696969,  // 21 3-D dark shadow
    0xE3E3E3,  // 22 3-D light
    0x000000,  // 23 tooltip text
    0xFFFFE1,  // 24 tooltip background
    0xB5B5B5,  // 25 (unused)
    0x0066CC,  // 26 hot light
    0xB9D1EA,  // 27 active caption gradient
    0xD7E4F2,  // 28 inactive caption gradient
    0x3399FF,  // 29 menu highlight
    0xF0F0F0,  // 30 menu bar
};

}  // namespace

QString substituteFamily(const Font& font) {
  // The charset wins over the name, so a Shift-JIS font named "Arial" still maps to the Japanese
  // family.
  if (font.charset == kShiftJisCharset) return qtText(kJapaneseFamily);
  if (font.charset == kChineseBig5Charset) return qtText(kChineseFamily);
  // A known Japanese name, or a name that contains the byte sequence below anywhere, maps to the
  // Japanese family; that substring search is byte-wise and case-sensitive.
  if (oneOf(font.name, {"MS Gothic", "MS PGothic", "MS UI Gothic", "MS Mincho", "MS PMincho", "Meiryo", "Meiryo UI"}) ||
      font.name.find("\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF") != std::string::npos) {  // "ゴシック"
    return qtText(kJapaneseFamily);
  }
  if (oneOf(font.name, {"MingLiU", "PMingLiU", "SimSun", "NSimSun", "Microsoft JhengHei", "DFKai-SB"}) ||
      font.name.find("\xE6\x98\x8E\xE9\xAB\x94") != std::string::npos) {  // "明體"
    return qtText(kChineseFamily);
  }
  if (oneOf(font.name, {"Courier New", "Courier", "Lucida Console", "Consolas", "Fixedsys"})) {
    return qtText(kMonospaceFamily);
  }
  // Every other name falls back to the Latin family, including an empty one.
  return qtText(kLatinFamily);
}

QFont qtFont(const Font& font) {
  QFont f;
  const QString substitute = substituteFamily(font);
  QStringList families;
  // An empty name is left out, so the substitute then becomes the first family.
  if (!font.name.empty()) families << qtText(font.name);
  families << substitute;
  // Latin fonts still reach CJK glyphs without the platform's guesswork.
  if (substitute == qtText(kLatinFamily)) families << qtText(kJapaneseFamily);
  f.setFamilies(families);
  // Worked sizes: height -13 gives 13 px, height 18 gives 18*5/6 = 15 px, and height 0 keeps the
  // default 11 px.
  int pixels = 11;
  if (font.height < 0) {
    pixels = -font.height;
  } else if (font.height > 0) {
    pixels = font.height * 5 / 6;  // the cell height less its internal leading
  }
  // Integer division can reach 0 (height 1 gives 1*5/6 = 0), so the size is clamped to at least
  // one pixel.
  f.setPixelSize(pixels > 0 ? pixels : 1);
  // DejaVu Sans runs about a sixth wider than the desktop's dialog fonts
  // (MS Sans Serif, Tahoma) that the windows were laid out for; its
  // semi-condensed width keeps their texts inside their boxes.
  f.setStretch(substitute == qtText(kLatinFamily) ? QFont::SemiCondensed : QFont::AnyStretch);
  f.setBold(font.style.bold);
  f.setItalic(font.style.italic);
  f.setUnderline(font.style.underline);
  f.setStrikeOut(font.style.strikeOut);
  return f;
}

QColor qtColor(Color color) {
  // Red sits in the low byte, so 0x00336699 gives red 0x99, green 0x66 and blue 0x33.
  std::uint32_t rgb = color & 0xFFFFFF;  // 00BBGGRR
  // A system colour has every bit of kSystemColor set, and its low byte indexes kSystemColors. An
  // index past the 31 entries falls back to 0xF0F0F0. The table is RRGGBB, so its bytes are read
  // in the opposite order from plain colours.
  if ((color & kSystemColor) == kSystemColor) {
    const std::uint32_t index = color & 0xFF;
    const std::uint32_t scheme = index < kSystemColors.size() ? kSystemColors[index] : 0xF0F0F0;  // RRGGBB
    return QColor(static_cast<int>((scheme >> 16) & 0xFF), static_cast<int>((scheme >> 8) & 0xFF),
                  static_cast<int>(scheme & 0xFF));
  }
  return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>((rgb >> 16) & 0xFF));
}

QImage qtImage(const Image& image) {
  if (!image.icon.empty()) {
    // A built-in icon is square at the image's width, or 32 when the width is not positive. It is
    // stretched only when a positive height differs from that width.
    const int size = image.width > 0 ? image.width : 32;
    QImage icon = builtInIcon(image.icon, size);
    if (image.height > 0 && image.height != size) icon = icon.scaled(size, image.height);
    return icon;
  }
  // Guards the copy loop: fewer than width*height pixels gives a null image instead of a read past
  // the vector, and extra pixels are ignored.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    return {};
  }
  QImage result(image.width, image.height, QImage::Format_ARGB32);
  for (int y = 0; y < image.height; ++y) {
    // Each value is stored unchanged, so the model's pixels are taken as Qt's 0xAARRGGBB; writing
    // through scanLine(y) follows Qt's row layout.
    auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
    for (int x = 0; x < image.width; ++x) {
      line[x] = image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)];
    }
  }
  return result;
}

QImage builtInIcon(std::string_view name, int size) {
  // A non-positive size falls back to 32, so the image is never empty.
  if (size <= 0) size = 32;
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // Whatever the shapes do not cover keeps alpha 0.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF box(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
  // Draws one bold character at 62% of the size, centred in box. top moves it down by that
  // fraction of the size; the warning icon uses it to lower its '!' into the triangle.
  const auto glyph = [&](const QString& text, const QColor& colour, qreal top = 0.0) {
    QFont f(qtText(kLatinFamily));
    f.setBold(true);
    f.setPixelSize(std::max(1, static_cast<int>(s * 0.62)));
    p.setFont(f);
    p.setPen(colour);
    p.drawText(box.translated(0, s * top), Qt::AlignCenter, text);
  };
  // Two diagonals running from inset to 1 - inset of the size, drawn with a round-capped pen whose
  // width is a fraction of the size.
  const auto cross = [&](const QColor& colour, qreal inset, qreal width) {
    p.setPen(QPen(colour, s * width, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * inset, s * inset), QPointF(s * (1 - inset), s * (1 - inset)));
    p.drawLine(QPointF(s * (1 - inset), s * inset), QPointF(s * inset, s * (1 - inset)));
  };
  if (name == kIconWarning) {
    QPolygonF triangle;
    triangle << QPointF(s * 0.5, s * 0.05) << QPointF(s * 0.96, s * 0.92) << QPointF(s * 0.04, s * 0.92);
    p.setPen(QPen(QColor(0x80, 0x60, 0x00), std::max(1.0, s / 24)));
    p.setBrush(QColor(0xFF, 0xCC, 0x00));
    p.drawPolygon(triangle);
    glyph(QStringLiteral("!"), Qt::black, 0.08);
  } else if (name == kIconError) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD9, 0x30, 0x25));
    p.drawEllipse(box);
    cross(Qt::white, 0.32, 0.1);
  } else if (name == kIconInformation || name == kIconQuestion) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1E, 0x6F, 0xD9));
    p.drawEllipse(box);
    glyph(name == kIconInformation ? QStringLiteral("i") : QStringLiteral("?"), Qt::white);
  } else if (name == kIconCheck) {
    QPainterPath tick;
    tick.moveTo(s * 0.15, s * 0.55);
    tick.lineTo(s * 0.4, s * 0.8);
    tick.lineTo(s * 0.85, s * 0.22);
    p.setPen(QPen(QColor(0x2E, 0x9E, 0x3E), s * 0.14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
  } else if (name == kIconCross) {
    cross(QColor(0xD9, 0x30, 0x25), 0.18, 0.14);
  } else {
    // An unknown name gives a 1-pixel grey outline, offset by half a pixel so the line falls on
    // whole pixels.
    p.setPen(QPen(Qt::gray, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, s - 1, s - 1));
  }
  // Painting is ended before the image is returned, so the painter is finished with it.
  p.end();
  return image;
}

}  // namespace zeffra::ui::qt
