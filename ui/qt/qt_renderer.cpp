/*
 * Shows the application's forms and message boxes as Qt widgets, and passes most form and box
 * events on to a HeadlessRenderer as well, so its printout and answer script keep working. Each
 * Form gets a FormView holding its window and one ControlView per control. sync() takes a fresh
 * look of the form and each control and applies only what differs from the last look applied,
 * rebuilding the widgets when the control list changes. Qt callbacks run through guarded(), which
 * counts nesting and keeps the first exception for rethrowPending(). Windows closed inside a
 * callback wait in retired_ until reap(). idle() and pumpEvents() drive the Qt event loop and pace
 * a virtual clock.
 */
#include "ui/qt/qt_renderer.h"

#include "platform/platform.h"
#include "ui/application.h"
#include "ui/qt/qt_style.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <string_view>
#include <utility>

// fontconfig keeps its configuration for the life of the process and Qt
// never releases it; the leak checker of the sanitizer builds would count
// it at exit and turn the program's exit code into a failure.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zeffra::ui::qt {

namespace {

// ---- Text helpers ----

// Line ends as Qt shows them.
std::string plainLines(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      result += '\n';
      // Skips the LF of a CR LF pair, so the pair gives a single line break: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

using render::fileNamePart;
using render::joinLines;
using render::splitLines;

// ---- The process's QApplication ----

bool xDisplayReachable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  const std::string_view d(display);
  if (d.front() != ':') return true;  // a remote display: let Qt try
  std::string number;
  // Only the digits right after the colon count. ":1.0" gives "1", so the socket looked for is
  // /tmp/.X11-unix/X1.
  for (char c : d.substr(1)) {
    if (c < '0' || c > '9') break;
    number += c;
  }
  // A colon followed by no digits is left for Qt to judge.
  if (number.empty()) return true;
  std::error_code error;
  // The error_code overload reports a failed check as false instead of throwing.
  return std::filesystem::exists("/tmp/.X11-unix/X" + number, error);
}

// True when Qt can start here without aborting: a QApplication exists, or a
// platform is named, or the X display's socket is there.
bool qtUsable() {
  // A core application that is not a QApplication cannot host widgets, so Qt counts as unusable.
  if (QCoreApplication::instance()) return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  return xDisplayReachable();
}

// Qt's notes that only say what a platform without a desktop cannot do
// (raise a window, pass size hints on, find a runtime folder) are dropped;
// everything else goes where it went before.
QtMessageHandler previousMessageHandler = nullptr;

void filterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("This plugin does not support")) ||
      message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) {
    return;
  }
  // With no handler installed before, the message goes straight to standard error.
  if (previousMessageHandler) {
    previousMessageHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  }
}

QApplication& qtApplication() {
  // Reuses an application made elsewhere. argc and argv are static because QApplication keeps
  // referring to them for its whole life.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char programName[] = "zeffra";
  static char* argv[] = {programName, nullptr};
  // Lives as long as the process: tests and programs may make several
  // application objects one after another.
  static QApplication* created = [] {
    // The filter is installed before the application is constructed, so messages printed during
    // its start-up are filtered too.
    previousMessageHandler = qInstallMessageHandler(filterQtMessages);
    auto* app = new QApplication(argc, argv);
    // Closing the last window does not quit the process; ending is left to the application, as in
    // idle().
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(qtFont(Font{}));
    return app;
  }();
  return *created;
}

// ---- Widgets ----

// A form's top-level window.
class FormWindow final : public QWidget {
 public:
  // `byUser`: from the window system (close box, Alt+F4), not from code.
  std::function<void(bool byUser)> onCloseRequest;
  std::function<bool(int key, ShiftState shift)> onKey;
  std::function<void()> onMoved;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (!onCloseRequest) {
      // With no handler, the window closes as a plain widget would.
      event->accept();
      return;
    }
    // The form decides; it hides the window when it closes.
    event->ignore();
    // spontaneous() is true for close events from the window system, which is what byUser tells
    // the form.
    onCloseRequest(event->spontaneous());
  }
  void keyPressEvent(QKeyEvent* event) override {
    int key = 0;
    const int k = event->key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter) {
      // Enter presses the button that has the focus, as on the desktop.
      if (auto* focused = qobject_cast<QPushButton*>(focusWidget());
          focused && event->modifiers() == Qt::NoModifier && focused->isEnabled() && focused->isVisible()) {
        event->accept();
        focused->click();
        return;
      }
      // Otherwise Return or Enter reaches the form's key handler as kKeyReturn.
      key = kKeyReturn;
    } else if (k == Qt::Key_Escape) {
      key = kKeyEscape;
    } else if (k >= Qt::Key_F1 && k <= Qt::Key_F12) {
      // F1 to F12 map to consecutive codes from 0x70; F5, for example, gives 0x74.
      key = 0x70 + (k - Qt::Key_F1);
    } else if ((k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9)) {
      key = k;  // the platform's key codes for letters and digits are their ASCII codes
    }
    const auto mods = event->modifiers();
    const ShiftState shift{(mods & Qt::ShiftModifier) != 0, (mods & Qt::AltModifier) != 0,
                           (mods & Qt::ControlModifier) != 0};
    // A key with no mapping (0), or one the form does not take, goes on to QWidget's own handling.
    if (key && onKey && onKey(key, shift)) {
      event->accept();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    // Moves of a hidden window are not reported to the form.
    if (onMoved && isVisible()) onMoved();
  }
};

// A message box: its close requests and Escape go to the application, which
// answers them as the platform's message box does (a Yes/No box ignores them).
class BoxWindow final : public QMessageBox {
 public:
  std::function<void()> onCloseRequest;

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Ignoring the event keeps the box open; the application decides through onCloseRequest.
    event->ignore();
    if (onCloseRequest) onCloseRequest();
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Escape with a modifier, and every other key, goes on to QMessageBox's own handling.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
      event->accept();
      if (onCloseRequest) onCloseRequest();
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
};

// The height of a line of text: 1.2 times the character height for Latin
// fonts, as the model's layouts count it; the desktop's Chinese and
// Japanese fonts have no leading, so a line of them is one pixel more than
// the character height. Qt's own line spacing of the CJK fonts is much
// taller than the desktop fonts the windows were laid out for.
int lineStep(const QFont& font) {
  // The second family is the fallback family; a font whose fallback is the Japanese or Chinese
  // family counts as CJK.
  const int pixels = std::max(1, font.pixelSize());
  const QStringList families = font.families();
  const bool cjk = families.size() >= 2 && (families.at(1) == qtText(kJapaneseFamily) ||
                                            families.at(1) == qtText(kChineseFamily));
  // (pixels*6+4)/5 is 1.2 times the size, rounded: 13 px gives 82/5 = 16 and 10 px gives 12. A 13
  // px CJK font steps 14.
  return cjk ? pixels + 1 : (pixels * 6 + 4) / 5;
}

// A label: its lines one under the other at the model's line height, each
// aligned on its own, the text's colour from the palette's window text.
class LabelWidget final : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font());
    // A disabled label uses a fixed system colour instead of the palette.
    p.setPen(isEnabled() ? palette().color(QPalette::WindowText) : qtColor(kSystemColor | 17));
    const QFontMetrics metrics(font());
    const int pixels = std::max(1, font().pixelSize());
    const int step = lineStep(font());
    // Glyphs sit in the character height, with the baseline at 88% of it.
    const int baseline = (step - pixels) / 2 + (pixels * 88 + 50) / 100;
    const Qt::Alignment align = alignment();
    const QStringList lines = text().split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const int w = metrics.horizontalAdvance(lines[i]);
      int x = 0;
      // Alignment is reckoned for each line against the widget's width; a line wider than the
      // widget gets a negative x and is clipped.
      if (align & Qt::AlignRight) {
        x = width() - w;
      } else if (align & Qt::AlignHCenter) {
        x = (width() - w) / 2;
      }
      p.drawText(x, static_cast<int>(i) * step + baseline, lines[i]);
    }
  }
};

// Draws its image stretched over the widget, otherwise centred, otherwise at the top left. Stretch
// wins over center, and with no image nothing is painted.
class PictureWidget final : public QWidget {
 public:
  using QWidget::QWidget;
  QImage image;
  bool stretch = false;
  bool center = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image.isNull()) return;
    QPainter p(this);
    // Smooth transforming only shows when the image is stretched.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (stretch) {
      p.drawImage(rect(), image);
    } else if (center) {
      p.drawImage((width() - image.width()) / 2, (height() - image.height()) / 2, image);
    } else {
      p.drawImage(0, 0, image);
    }
  }
};

// Draws a two-tone edge: shadow on the top and left with light on the bottom and right for a
// lowered style, swapped for a raised one. A spacer paints nothing.
class BevelWidget final : public QWidget {
 public:
  using QWidget::QWidget;
  BevelShape shape = BevelShape::Box;
  BevelStyle style = BevelStyle::Lowered;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (shape == BevelShape::Spacer) return;
    QPainter p(this);
    const QColor shadow = qtColor(kSystemColor | 16);
    const QColor light = qtColor(kSystemColor | 20);
    const QColor first = style == BevelStyle::Lowered ? shadow : light;   // top and left
    const QColor second = style == BevelStyle::Lowered ? light : shadow;  // bottom and right
    const int w = width(), h = height();
    // Each line is two pixels thick: the first colour, then the second one pixel below (or, for
    // vLine, one pixel to the right).
    const auto hLine = [&](int y, const QColor& a, const QColor& b) {
      p.setPen(a);
      p.drawLine(0, y, w - 1, y);
      p.setPen(b);
      p.drawLine(0, y + 1, w - 1, y + 1);
    };
    const auto vLine = [&](int x, const QColor& a, const QColor& b) {
      p.setPen(a);
      p.drawLine(x, 0, x, h - 1);
      p.setPen(b);
      p.drawLine(x + 1, 0, x + 1, h - 1);
    };
    switch (shape) {
      case BevelShape::Box:
        p.setPen(first);
        p.drawLine(0, 0, w - 1, 0);
        p.drawLine(0, 0, 0, h - 1);
        p.setPen(second);
        p.drawLine(0, h - 1, w - 1, h - 1);
        p.drawLine(w - 1, 0, w - 1, h - 1);
        break;
      case BevelShape::Frame:
        p.setPen(first);
        // Two outlines one pixel apart give an etched frame. Each spans w-1 by h-1 pixels with a
        // 1-pixel pen, so both stay inside the widget.
        p.drawRect(0, 0, w - 2, h - 2);
        p.setPen(second);
        p.drawRect(1, 1, w - 2, h - 2);
        break;
      case BevelShape::TopLine: hLine(0, first, second); break;
      // BottomLine and RightLine start two pixels before the edge, so both pixel rows fit.
      case BevelShape::BottomLine: hLine(h - 2, first, second); break;
      case BevelShape::LeftLine: vLine(0, first, second); break;
      case BevelShape::RightLine: vLine(w - 2, first, second); break;
      case BevelShape::Spacer: break;
    }
  }
};

// ---- What a control shows, as last applied ----

using Look = render::ControlLook;
using render::lookOf;

// Everything sync() applies to a form's window. Comparing it member by member with the last look
// applied decides what is set again.
struct FormLook {
  std::string caption;
  int left = 0, top = 0, clientWidth = 0, clientHeight = 0;
  Color color = clBtnFace;
  Font font;
  // flags holds windowFlags() as an integer; a change of border style, border icons or top-most
  // shows up here.
  int flags = 0;
  bool sizeable = false;
  Cursor cursor = Cursor::Default;
  bool operator==(const FormLook&) const = default;
};

// Starts from Qt::Window. CustomizeWindowHint makes Qt show only the title-bar buttons named here.
// Example: a Single border with system menu and minimize gets a title, a system menu, a minimize
// button, and a close button when hasCloseBox() is true.
Qt::WindowFlags windowFlags(Form& form) {
  Qt::WindowFlags flags = Qt::Window;
  if (form.borderStyle == BorderStyle::None) {
    flags |= Qt::FramelessWindowHint;
  } else {
    // This assigns rather than ORs, so the window type becomes Tool.
    if (form.borderStyle == BorderStyle::ToolWindow || form.borderStyle == BorderStyle::SizeToolWin) flags = Qt::Tool;
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (form.borderIcons.systemMenu) flags |= Qt::WindowSystemMenuHint;
    if (form.hasCloseBox()) flags |= Qt::WindowCloseButtonHint;
    const bool plain = form.borderStyle == BorderStyle::Single || form.borderStyle == BorderStyle::Sizeable;
    if (plain && form.borderIcons.systemMenu && form.borderIcons.minimize) flags |= Qt::WindowMinimizeButtonHint;
    // Maximize is offered only for a Sizeable border, not for SizeToolWin or Single.
    if (form.borderStyle == BorderStyle::Sizeable && form.borderIcons.systemMenu && form.borderIcons.maximize) {
      flags |= Qt::WindowMaximizeButtonHint;
    }
  }
  if (form.topMost()) flags |= Qt::WindowStaysOnTopHint;
  return flags;
}

FormLook formLookOf(Form& form) {
  FormLook look;
  look.caption = form.caption.str();
  look.left = form.left;
  look.top = form.top;
  look.clientWidth = form.clientWidth;
  look.clientHeight = form.clientHeight;
  look.color = form.color;
  look.font = form.font;
  look.flags = windowFlags(form).toInt();
  look.sizeable = form.borderStyle == BorderStyle::Sizeable || form.borderStyle == BorderStyle::SizeToolWin;
  look.cursor = form.cursor;
  return look;
}

// These are the controls that build() lowers beneath their siblings.
bool isGraphic(const Control& c) {
  return dynamic_cast<const Label*>(&c) || dynamic_cast<const Bevel*>(&c) || dynamic_cast<const Picture*>(&c);
}

QMessageBox::StandardButton standardButton(ModalResult result) {
  switch (result) {
    case ModalResult::Ok: return QMessageBox::Ok;
    case ModalResult::Cancel: return QMessageBox::Cancel;
    case ModalResult::Abort: return QMessageBox::Abort;
    case ModalResult::Retry: return QMessageBox::Retry;
    case ModalResult::Ignore: return QMessageBox::Ignore;
    case ModalResult::Yes: return QMessageBox::Yes;
    case ModalResult::No: return QMessageBox::No;
    case ModalResult::None: break;
  }
  // ModalResult::None falls through to NoButton.
  return QMessageBox::NoButton;
}

QMessageBox::Icon boxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Error: return QMessageBox::Critical;
    case MessageIcon::Question: return QMessageBox::Question;
    case MessageIcon::Warning: return QMessageBox::Warning;
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::None: break;
  }
  return QMessageBox::NoIcon;
}

std::string_view kindIcon(ButtonKind kind) {
  switch (kind) {
    case ButtonKind::Ok:
    case ButtonKind::Yes:
    case ButtonKind::All: return kIconCheck;
    case ButtonKind::Cancel:
    case ButtonKind::No:
    case ButtonKind::Abort:
    case ButtonKind::Close: return kIconCross;
    case ButtonKind::Help: return kIconQuestion;
    case ButtonKind::Retry:
    case ButtonKind::Ignore:
    case ButtonKind::Custom: break;
  }
  // Retry, Ignore and Custom get the empty view, which leaves applyControl without a built-in icon
  // for them.
  return {};
}

// With a colour, sets that role in the palette and turns automatic filling on only for the Window
// role. With none, only turns filling off; the palette keeps any colour set earlier.
void setBackground(QWidget& w, QPalette::ColorRole role, std::optional<Color> color) {
  QPalette palette = w.palette();
  if (color) {
    palette.setColor(role, qtColor(*color));
    w.setPalette(palette);
    w.setAutoFillBackground(role == QPalette::Window);
  } else {
    w.setAutoFillBackground(false);
  }
}

// Applies what changed between `old` (null: nothing applied yet) and `now`.
void applyControl(QWidget& w, const Look* old, const Look& now) {
  // When old is null every member counts as changed, so the first call sets everything.
  const auto changed = [&](auto member) { return !old || old->*member != now.*member; };
  if (!old || old->left != now.left || old->top != now.top || old->width != now.width || old->height != now.height) {
    // Negative sizes from the model are clamped to zero.
    w.setGeometry(now.left, now.top, std::max(0, now.width), std::max(0, now.height));
  }
  if (changed(&Look::enabled)) w.setEnabled(now.enabled);
  if (changed(&Look::hint)) w.setToolTip(qtText(now.hint));
  if (changed(&Look::cursor)) {
    if (now.cursor == Cursor::HourGlass) {
      w.setCursor(Qt::WaitCursor);
    } else {
      w.unsetCursor();
    }
  }
  // A font change also sets WindowText and Text to the font's colour, and below it counts as a
  // colour change, so the background is applied again.
  const bool fontChanged = changed(&Look::font);
  if (fontChanged) {
    w.setFont(qtFont(now.font));
    QPalette palette = w.palette();
    palette.setColor(QPalette::WindowText, qtColor(now.font.color));
    palette.setColor(QPalette::Text, qtColor(now.font.color));
    w.setPalette(palette);
  }
  const bool colorChanged = changed(&Look::color) || fontChanged;

  if (auto* button = dynamic_cast<QPushButton*>(&w)) {
    if (changed(&Look::text)) button->setText(qtText(now.text));
    if (changed(&Look::isDefault)) button->setDefault(now.isDefault);
    if (changed(&Look::image) || changed(&Look::numGlyphs) || changed(&Look::buttonKind)) {
      QImage glyph = qtImage(now.image);
      // The image may hold numGlyphs pictures side by side, and only the first is shown: a 64x16
      // strip with numGlyphs 4 shows its left 16x16. With no image the button kind's built-in 16
      // px icon is used; with neither, the icon is cleared.
      if (!glyph.isNull() && now.numGlyphs > 1) glyph = glyph.copy(0, 0, glyph.width() / now.numGlyphs, glyph.height());
      if (glyph.isNull()) {
        const std::string_view icon = kindIcon(now.buttonKind);
        if (!icon.empty()) glyph = builtInIcon(icon, 16);
      }
      if (glyph.isNull()) {
        button->setIcon(QIcon());
      } else {
        button->setIcon(QIcon(QPixmap::fromImage(glyph)));
        button->setIconSize(glyph.size());
      }
    }
  } else if (auto* combo = dynamic_cast<QComboBox*>(&w)) {
    // Blocks the box's signals while items and index are set here.
    const QSignalBlocker block(combo);
    if (changed(&Look::items)) {
      combo->clear();
      for (const auto& item : now.items) combo->addItem(qtText(item));
    }
    if (changed(&Look::items) || changed(&Look::itemIndex)) {
      const int count = static_cast<int>(now.items.size());
      // An index outside the items shows no selection: itemIndex 3 with 3 items sets -1.
      combo->setCurrentIndex(now.itemIndex >= 0 && now.itemIndex < count ? now.itemIndex : -1);
    }
    if (colorChanged) setBackground(*combo, QPalette::Base, now.color);
  } else if (auto* bar = dynamic_cast<QProgressBar*>(&w)) {
    if (changed(&Look::min) || changed(&Look::max)) {
      // An empty range would make Qt show a busy bar.
      bar->setRange(now.min, now.max > now.min ? now.max : now.min + 1);
    }
    // The value is set again after a range change, since Qt keeps a progress bar's value inside
    // its range.
    if (changed(&Look::position) || changed(&Look::min) || changed(&Look::max)) bar->setValue(now.position);
  } else if (auto* memo = dynamic_cast<QPlainTextEdit*>(&w)) {
    const QSignalBlocker block(memo);
    const QString text = qtText(now.text);
    // Text is replaced only when it differs from what the editor holds. An echo of the user's own
    // typing, written back by the textChanged handler, therefore does not reset the cursor.
    if (changed(&Look::text) && memo->toPlainText() != text) memo->setPlainText(text);
    if (changed(&Look::readOnly)) memo->setReadOnly(now.readOnly);
    if (changed(&Look::scrollBars)) {
      const bool horizontal = now.scrollBars == ScrollBars::Horizontal || now.scrollBars == ScrollBars::Both;
      const bool vertical = now.scrollBars == ScrollBars::Vertical || now.scrollBars == ScrollBars::Both;
      memo->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      memo->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      // A horizontal scroll bar turns wrapping off; otherwise lines wrap at the widget width.
      memo->setLineWrapMode(horizontal ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    }
    if (colorChanged) setBackground(*memo, QPalette::Base, now.color);
  } else if (auto* group = dynamic_cast<QGroupBox*>(&w)) {
    if (changed(&Look::text)) group->setTitle(qtText(now.text));
    // clBtnFace counts as no colour of its own, so the group box shows its parent's background.
    if (colorChanged) setBackground(*group, QPalette::Window, now.color == clBtnFace ? std::nullopt : std::optional(now.color));
  } else if (auto* picture = dynamic_cast<PictureWidget*>(&w)) {
    if (changed(&Look::image)) picture->image = qtImage(now.image);
    picture->stretch = now.stretch;
    picture->center = now.center;
    picture->update();
  } else if (auto* bevel = dynamic_cast<BevelWidget*>(&w)) {
    bevel->shape = now.shape;
    bevel->style = now.bevelStyle;
    bevel->update();
  } else if (auto* label = dynamic_cast<QLabel*>(&w)) {
    // A label, or a panel (a label with a frame).
    const bool panel = label->property("zeffraPanel").toBool();
    // Both LabelWidget and panels are QLabels, told apart by the property build() sets on panels.
    // A panel's text goes through stripAccelerator; a label's line ends become LF for
    // LabelWidget's split.
    if (changed(&Look::text)) label->setText(qtText(panel ? stripAccelerator(now.text) : plainLines(now.text)));
    if (changed(&Look::alignment)) {
      // Panels centre text vertically; labels keep it at the top.
      const Qt::Alignment vertical = panel ? Qt::AlignVCenter : Qt::AlignTop;
      switch (now.alignment) {
        case Alignment::Left: label->setAlignment(Qt::AlignLeft | vertical); break;
        case Alignment::Right: label->setAlignment(Qt::AlignRight | vertical); break;
        case Alignment::Center: label->setAlignment(Qt::AlignHCenter | vertical); break;
      }
    }
    if (panel) {
      if (changed(&Look::bevelOuter) || changed(&Look::bevelInner) || changed(&Look::border)) {
        // A single border wins over bevels. Otherwise the outer bevel chooses raised or sunken,
        // and an inner bevel makes the line two pixels wide.
        int style = QFrame::NoFrame;
        if (now.border == BorderKind::Single) {
          style = QFrame::Box | QFrame::Plain;
        } else if (now.bevelOuter != BevelCut::None) {
          style = QFrame::Panel | (now.bevelOuter == BevelCut::Raised ? QFrame::Raised : QFrame::Sunken);
        }
        label->setFrameStyle(style);
        label->setLineWidth(now.bevelInner != BevelCut::None ? 2 : 1);
      }
      if (colorChanged) setBackground(*label, QPalette::Window, now.color);
    } else if (colorChanged) {
      // A label takes its parent's colour unless it was given its own.
      setBackground(*label, QPalette::Window, now.color == clBtnFace ? std::nullopt : std::optional(now.color));
    }
  }
  // Visibility is set last, after every other property is in place.
  if (changed(&Look::visible)) w.setVisible(now.visible);
}

}  // namespace

// ---- Views ----

struct ControlView {
  Control* control = nullptr;
  QWidget* widget = nullptr;  // owned by the window
  // last is meaningful only once applied is true; until then the next sync applies every property.
  Look last;
  bool applied = false;
};

struct QtRenderer::FormView {
  Form* form = nullptr;
  std::unique_ptr<FormWindow> window;
  std::vector<Control*> layout;  // the controls the widgets were made for
  std::vector<ControlView> controls;
  std::vector<QMetaObject::Connection> connections;
  // last and applied work as in ControlView, for the window itself.
  FormLook last;
  bool applied = false;
  // Only shown forms are synced by syncAll() and formChanged().
  bool shown = false;
};

struct QtRenderer::BoxView {
  std::unique_ptr<BoxWindow> window;
  // These are disconnected before the window is retired, so no click reaches a closed box.
  std::vector<QMetaObject::Connection> connections;
};

// ---- Registration ----

void install() {
  // Screenshots are wanted where no display is: draw offscreen.
  const char* shots = std::getenv("ZEFFRA_SCREENSHOTS");
  // QT_QPA_PLATFORM is set to offscreen only when screenshots are asked for, headless mode is not
  // chosen and no display is available. An existing value of the variable is then overwritten.
  const char* wanted = std::getenv("ZEFFRA_UI");
  if (shots && *shots && !(wanted && std::string_view(wanted) == "headless") && !displayAvailable()) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  setRendererFactory([]() -> std::unique_ptr<Renderer> {
    // Where qtUsable() finds that Qt would abort on start-up, the factory gives null instead of
    // starting Qt.
    if (!qtUsable()) return nullptr;
    return std::make_unique<QtRenderer>();
  });
}

QtOptions QtOptions::fromEnvironment() {
  QtOptions options;
  // An unset variable leaves screenshots empty, which turns screenshot() off.
  if (const char* folder = std::getenv("ZEFFRA_SCREENSHOTS")) options.screenshots = folder;
  options.headless = HeadlessOptions::fromEnvironment();
  return options;
}

// ---- The renderer ----

QtRenderer::QtRenderer(QtOptions options) : options_(std::move(options)) {
  // Creates or reuses the process's QApplication before any widget is made.
  qtApplication();
  const QString platform = QGuiApplication::platformName();
  // Without an explicit setting, the offscreen and minimal platforms count as unattended. Windows
  // are then not raised or activated, and idle() hands waiting to the headless renderer.
  unattended_ = options_.unattended.value_or(platform == QLatin1String("offscreen") ||
                                             platform == QLatin1String("minimal"));
  headless_ = std::make_unique<HeadlessRenderer>(options_.headless);
}

QtRenderer::~QtRenderer() {
  for (auto& [form, view] : forms_) {
    // Signals are cut before each window is deleted, so no callback reaches this renderer during
    // destruction.
    for (auto& c : view->connections) QObject::disconnect(c);
    view->window.reset();
  }
  for (auto& [id, box] : boxes_) {
    for (auto& c : box->connections) QObject::disconnect(c);
    box->window.reset();
  }
  retired_.clear();
}

void QtRenderer::attach(Application& application) {
  Renderer::attach(application);
  headless_->attach(application);
}

// Runs a callback called from Qt while counting the nesting in callbackDepth_. No exception is let
// through Qt's event loop: the first one is kept for rethrowPending(), and later ones are dropped
// until then.
void QtRenderer::guarded(const std::function<void()>& work) {
  ++callbackDepth_;
  try {
    work();
  } catch (...) {
    if (!pending_) pending_ = std::current_exception();
  }
  --callbackDepth_;
}

void QtRenderer::rethrowPending() {
  if (!pending_) return;
  // Cleared before rethrowing, so each error is raised once.
  std::exception_ptr error = std::exchange(pending_, nullptr);
  std::rethrow_exception(error);
}

void QtRenderer::retire(std::unique_ptr<QWidget> window) {
  if (!window) return;
  // The window is hidden at once, even when its deletion has to wait.
  window->hide();
  // A window whose own event handler is still on the stack goes later.
  if (callbackDepth_ > 0) {
    retired_.push_back(std::move(window));
  } else {
    window.reset();
  }
}

// pumpEvents() calls this only at depth zero, when no retired window's handler can still be
// running.
void QtRenderer::reap() { retired_.clear(); }

QtRenderer::FormView& QtRenderer::viewOf(Form& form) {
  // operator[] gives an empty slot for a form seen for the first time, and the slot is filled at
  // once, so views are made on first use.
  auto& slot = forms_[&form];
  if (!slot) {
    slot = std::make_unique<FormView>();
    FormView& view = *slot;
    view.form = &form;
    view.window = std::make_unique<FormWindow>();
    view.window->setObjectName(qtText(form.name));
    Form* f = &form;
    view.window->onCloseRequest = [this, f](bool byUser) {
      guarded([&] {
        // Without a close box the user cannot close the window; code can.
        if (byUser && !f->hasCloseBox()) return;
        if (application_) application_->closeWindow(f->handle());
      });
    };
    view.window->onKey = [this, f](int key, ShiftState shift) {
      bool handled = false;
      // A key the form does not take, or one whose handler threw, returns false and goes on to Qt.
      guarded([&] { handled = f->keyDown(key, shift); });
      return handled;
    };
    FormView* v = &view;
    // Captures the view rather than the renderer; formDestroyed() clears onMoved before the view
    // is freed.
    view.window->onMoved = [v] {
      // Before the first sync there is no applied look to keep in step.
      if (!v->form || !v->applied) return;
      // frameGeometry includes the frame, matching what window.move() positions. Updating last as
      // well keeps the next sync from moving the window back.
      const QRect frame = v->window->frameGeometry();
      v->form->left = frame.x();
      v->form->top = frame.y();
      v->last.left = frame.x();
      v->last.top = frame.y();
    };
  }
  return *slot;
}

void QtRenderer::build(FormView& view) {
  // Rebuilds every widget from scratch; old connections are cut first, so no signal from a widget
  // being removed reaches its control.
  for (auto& c : view.connections) QObject::disconnect(c);
  view.connections.clear();
  for (auto& cv : view.controls) {
    // Children go with their parents; only the top ones are deleted here.
    if (cv.widget && cv.widget->parentWidget() == view.window.get()) {
      cv.widget->hide();
      // Inside a callback the widget may be the one whose handler is running, so it is detached
      // and parked in retired_, like a window.
      if (callbackDepth_ > 0) {
        cv.widget->setParent(nullptr);
        retired_.emplace_back(cv.widget);
      } else {
        delete cv.widget;
      }
    }
  }
  view.controls.clear();
  view.layout.clear();

  std::map<const Control*, QWidget*> widgets;
  // The form maps to the window, so top-level controls find their parent; a control whose parent
  // is not yet in the map also goes on the window.
  widgets[view.form] = view.window.get();
  view.form->forEachControl([&](Control& c) {
    view.layout.push_back(&c);
    QWidget* parent = view.window.get();
    if (auto it = widgets.find(c.parent()); it != widgets.end()) parent = it->second;
    QWidget* w = nullptr;
    if (dynamic_cast<Label*>(&c)) {
      auto* label = new LabelWidget(parent);
      label->setTextFormat(Qt::PlainText);
      w = label;
    } else if (auto* button = dynamic_cast<Button*>(&c)) {
      auto* push = new QPushButton(parent);
      // With autoDefault off, focus alone does not make a button the default; FormWindow handles
      // Enter itself.
      push->setAutoDefault(false);
      view.connections.push_back(QObject::connect(push, &QPushButton::clicked, [this, button] {
        guarded([&] { button->click(); });
      }));
      w = push;
    } else if (auto* combo = dynamic_cast<ComboBox*>(&c)) {
      auto* box = new QComboBox(parent);
      // activated is emitted for the user's choices, not for the setCurrentIndex calls in
      // applyControl.
      view.connections.push_back(QObject::connect(box, &QComboBox::activated, [this, combo](int index) {
        guarded([&] { combo->select(index); });
      }));
      w = box;
    } else if (dynamic_cast<ProgressBar*>(&c)) {
      auto* bar = new QProgressBar(parent);
      bar->setTextVisible(false);
      w = bar;
    } else if (auto* memo = dynamic_cast<Memo*>(&c)) {
      auto* edit = new QPlainTextEdit(parent);
      // Every edit writes the whole text back to memo->lines, split at LF.
      view.connections.push_back(QObject::connect(edit, &QPlainTextEdit::textChanged, [this, memo, edit] {
        guarded([&] {
          std::vector<std::string> lines;
          for (const QString& line : edit->toPlainText().split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
          memo->lines = std::move(lines);
        });
      }));
      w = edit;
    } else if (dynamic_cast<Panel*>(&c)) {
      auto* panel = new QLabel(parent);
      panel->setTextFormat(Qt::PlainText);
      // This property marks the QLabel as a panel for applyControl.
      panel->setProperty("zeffraPanel", true);
      w = panel;
    } else if (dynamic_cast<Picture*>(&c)) {
      w = new PictureWidget(parent);
    } else if (dynamic_cast<Bevel*>(&c)) {
      w = new BevelWidget(parent);
      // Mouse events pass through a bevel to the controls under it.
      w->setAttribute(Qt::WA_TransparentForMouseEvents);
    } else if (dynamic_cast<GroupBox*>(&c)) {
      w = new QGroupBox(parent);
    } else {
      // Any other control gets a plain QWidget, which applyControl only places, enables, gives a
      // hint and cursor, and shows or hides.
      w = new QWidget(parent);
    }
    w->setObjectName(qtText(c.name));
    widgets[&c] = w;
    // applied false makes the next sync apply every property of the new widget.
    view.controls.push_back({&c, w, {}, false});
  });
  // Labels, bevels and pictures lie under the other controls of their parent,
  // in the order they were made.
  for (auto it = view.controls.rbegin(); it != view.controls.rend(); ++it) {
    // Walking backwards and lowering each one puts the earliest graphic lowest: with labels A then
    // B, B is lowered first and then A goes under it.
    if (isGraphic(*it->control)) it->widget->lower();
  }
}

void QtRenderer::sync(FormView& view) {
  Form& form = *view.form;
  std::vector<Control*> layout;
  form.forEachControl([&](Control& c) { layout.push_back(&c); });
  // Widgets are rebuilt when the form's control list differs from the one they were built for, or
  // when a form with controls has none built yet.
  if (layout != view.layout || (view.controls.empty() && !layout.empty())) build(view);

  FormWindow& window = *view.window;
  const FormLook now = formLookOf(form);
  const FormLook* old = view.applied ? &view.last : nullptr;
  const auto changed = [&](auto member) { return !old || old->*member != now.*member; };
  if (changed(&FormLook::flags)) {
    // setWindowFlags hides the widget, so a window that was visible is shown again.
    const bool wasVisible = window.isVisible();
    window.setWindowFlags(Qt::WindowFlags::fromInt(now.flags));
    if (wasVisible) window.show();
  }
  if (changed(&FormLook::caption)) window.setWindowTitle(qtText(now.caption));
  if (changed(&FormLook::clientWidth) || changed(&FormLook::clientHeight) || changed(&FormLook::sizeable)) {
    // Sizes below one pixel are raised to one.
    const int w = std::max(1, now.clientWidth), h = std::max(1, now.clientHeight);
    if (now.sizeable) {
      // A sizeable window first has the limits of an earlier setFixedSize lifted.
      window.setMinimumSize(0, 0);
      window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      window.resize(w, h);
    } else {
      window.setFixedSize(w, h);
    }
  }
  // move() positions the frame's corner, the same point onMoved reads back from frameGeometry.
  if (changed(&FormLook::left) || changed(&FormLook::top)) window.move(now.left, now.top);
  if (changed(&FormLook::color)) setBackground(window, QPalette::Window, now.color);
  if (changed(&FormLook::font)) window.setFont(qtFont(now.font));
  if (changed(&FormLook::cursor)) {
    if (now.cursor == Cursor::HourGlass) {
      window.setCursor(Qt::WaitCursor);
    } else {
      window.unsetCursor();
    }
  }
  view.last = now;
  view.applied = true;

  for (auto& cv : view.controls) {
    Look look = lookOf(*cv.control, cv.applied ? &cv.last : nullptr);
    // An unchanged look skips applyControl entirely.
    if (cv.applied && look == cv.last) continue;
    applyControl(*cv.widget, cv.applied ? &cv.last : nullptr, look);
    cv.last = std::move(look);
    cv.applied = true;
  }
}

void QtRenderer::syncAll() {
  // lastSync_ lets pumpEvents() sync no more often than every 50 ms.
  lastSync_ = std::chrono::steady_clock::now();
  for (auto& [form, view] : forms_) {
    if (view->shown) sync(*view);
  }
}

void QtRenderer::screenshot(QWidget& window, const std::string& caption, const std::string& fallback) {
  if (options_.screenshots.empty()) return;
  // The name comes from the caption, then the fallback, then "window".
  std::string name = fileNamePart(caption);
  if (name.empty()) name = fileNamePart(fallback);
  if (name.empty()) name = "window";
  char number[16];
  // Three digits: shot 7 gives "007-name.png" in the screenshots folder.
  std::snprintf(number, sizeof number, "%03d", render::nextScreenshotNumber());
  const std::string path = options_.screenshots + "/" + number + "-" + name + ".png";
  QDir().mkpath(qtText(options_.screenshots));
  // Pending layout requests are handled first, so the grab shows the laid-out window.
  QCoreApplication::sendPostedEvents(&window, QEvent::LayoutRequest);
  const QPixmap image = window.grab();
  // A failed grab or save is reported on stderr, and the path is then not recorded in saved_.
  if (image.isNull() || !image.save(qtText(path), "PNG")) {
    std::fprintf(stderr, "zeffra: the screenshot %s could not be saved\n", path.c_str());
    return;
  }
  saved_.push_back(path);
}

void QtRenderer::formShown(Form& form, const WindowState& state) {
  FormView& view = viewOf(form);
  view.shown = true;
  sync(view);
  FormWindow& window = *view.window;
  // A modal form blocks input to every other window of the application.
  window.setWindowModality(form.modal() ? Qt::ApplicationModal : Qt::NonModal);
  // The window manager keeps a dialog above the window that owns it.
  if (Form* owner = form.owner(); owner && owner != &form) {
    if (auto it = forms_.find(owner); it != forms_.end() && it->second->window) {
      // winId() makes Qt create the native windows, so both windowHandle() values exist for
      // setTransientParent.
      window.winId();
      it->second->window->winId();
      if (window.windowHandle() && it->second->window->windowHandle()) {
        window.windowHandle()->setTransientParent(it->second->window->windowHandle());
      }
    }
  }
  window.show();
  if (!unattended_) {
    window.raise();
    window.activateWindow();
  }
  // The shot is taken after show(), with the window in place.
  screenshot(window, form.caption.str(), form.name);
  headless_->formShown(form, state);
}

void QtRenderer::formChanged(Form& form, const WindowState& before, const WindowState& now) {
  if (auto it = forms_.find(&form); it != forms_.end() && it->second->shown) sync(*it->second);
  headless_->formChanged(form, before, now);
}

void QtRenderer::formHidden(Form& form) {
  if (auto it = forms_.find(&form); it != forms_.end()) {
    it->second->shown = false;
    // The view and its window stay for a later show.
    it->second->window->hide();
  }
  headless_->formHidden(form);
}

void QtRenderer::formDestroyed(Form& form) {
  auto it = forms_.find(&form);
  if (it == forms_.end()) return;
  // The view leaves forms_ and its callbacks are cleared before the window is retired. onMoved
  // points at this view, which is freed when the function returns.
  std::unique_ptr<FormView> view = std::move(it->second);
  forms_.erase(it);
  for (auto& c : view->connections) QObject::disconnect(c);
  view->form = nullptr;
  view->window->onCloseRequest = nullptr;
  view->window->onKey = nullptr;
  view->window->onMoved = nullptr;
  retire(std::move(view->window));
}

void QtRenderer::messageBoxOpened(const MessageBox& box) {
  auto view = std::make_unique<BoxView>();
  view->window = std::make_unique<BoxWindow>();
  BoxWindow& window = *view->window;
  window.setWindowTitle(qtText(box.caption));
  window.setTextFormat(Qt::PlainText);
  window.setText(qtText(plainLines(box.text)));
  window.setIcon(boxIcon(box.icon));
  std::vector<std::pair<QAbstractButton*, ModalResult>> buttons;
  for (std::size_t i = 0; i < box.buttons.size(); ++i) {
    // Each result maps to a Qt standard button; the pairs let a click be turned back into its
    // result.
    QPushButton* button = window.addButton(standardButton(box.buttons[i]));
    buttons.emplace_back(button, box.buttons[i]);
    // defaultButton is an index into box.buttons.
    if (i == box.defaultButton) window.setDefaultButton(button);
  }
  if (box.topMost) window.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  window.setWindowModality(Qt::ApplicationModal);
  const WindowHandle handle = box.handle;
  view->connections.push_back(
      QObject::connect(&window, &QMessageBox::buttonClicked, [this, handle, buttons](QAbstractButton* clicked) {
        for (const auto& [button, result] : buttons) {
          if (button != clicked) continue;
          guarded([&] {
            if (application_) application_->answer(handle, resultName(result));
          });
        }
      }));
  window.onCloseRequest = [this, handle] {
    guarded([&] {
      if (application_) application_->closeWindow(handle);
    });
  };
  window.show();
  if (!unattended_) {
    window.raise();
    window.activateWindow();
  }
  screenshot(window, box.caption, "message");
  // Kept under the handle's id, which messageBoxClosed() and window() look up.
  boxes_[handle.id] = std::move(view);
  headless_->messageBoxOpened(box);
}

void QtRenderer::messageBoxClosed(const MessageBox& box) {
  auto it = boxes_.find(box.handle.id);
  if (it == boxes_.end()) return;
  std::unique_ptr<BoxView> view = std::move(it->second);
  boxes_.erase(it);
  // Signals are cut first, so no late click answers a closed box.
  for (auto& c : view->connections) QObject::disconnect(c);
  view->window->onCloseRequest = nullptr;
  retire(std::move(view->window));
}

void QtRenderer::messageAnswered(const MessageRecord& record) { headless_->messageAnswered(record); }

void QtRenderer::modalStarted(WindowHandle window) {
  // The answer script works with a display as well.
  headless_->modalStarted(window);
}

void QtRenderer::pumpEvents() {
  // Retired windows are freed only when no callback is on the stack.
  if (callbackDepth_ == 0) reap();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // An exception caught in a callback during processing is raised here, in the caller's frame.
  rethrowPending();
  // Controls are synced again at most every 50 ms of real time.
  if (std::chrono::steady_clock::now() - lastSync_ >= std::chrono::milliseconds(50)) syncAll();
}

void QtRenderer::wake() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // wakeUp() makes a processEvents() waiting in waitForEvents() return.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(app->thread())) dispatcher->wakeUp();
  }
  headless_->wake();
}

void QtRenderer::waitForEvents(std::optional<std::chrono::milliseconds> limit) {
  // The single-shot timer is an event that ends the wait after the limit. With no limit it is
  // never started, and only another event ends the wait.
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  // Negative limits count as zero.
  if (limit) timer.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, limit->count())));
  // The timer is destroyed when the function returns, which stops it if it has not fired.
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  rethrowPending();
}

void QtRenderer::idle(const IdleState& state) {
  syncAll();
  // When unattended, waiting is left to the headless renderer.
  if (unattended_) {
    headless_->idle(state);
    return;
  }
  using namespace std::chrono;
  if (state.threadsAlive) {
    // While worker threads are alive, waits are kept to 5 ms, so their effects are picked up
    // quickly.
    waitForEvents(milliseconds(5));
    return;
  }
  if (state.nextTimerDue) {
    const nanoseconds due = *state.nextTimerDue;
    paceClock(due);
    // Example: a timer due 120 ms ahead on the application's clock waits 120 ms; one due 2 s ahead
    // waits 250 ms, and idle() runs again.
    const nanoseconds wait = due - Application::now();
    if (wait.count() <= 0) return;
    // Rounded up, so a wait of 0.3 ms still waits 1 ms.
    waitForEvents(ceil<milliseconds>(std::min<nanoseconds>(wait, milliseconds(250))));
    // Pacing again after the wait moves the virtual clock on by the real time spent waiting.
    paceClock(due);
    return;
  }
  if (!state.modal && application_ && application_->windows().empty()) {
    // No window and nothing that could show one: nobody can do anything.
    application_->terminate();
    return;
  }
  // With nothing scheduled, the wait lasts until an event arrives.
  waitForEvents(std::nullopt);
}

void QtRenderer::paceClock(std::chrono::nanoseconds due) {
  using namespace std::chrono;
  if (!platform::installed()) return;  // the application runs on the host's clock
  // A virtual clock stands still while the screen waits: move it on by the
  // real time that passed since the last look, up to the timer's due time.
  const auto realNow = steady_clock::now();
  const nanoseconds clockNow = Application::now();
  if (paced_) {
    // lag is the real time passed minus the clock time passed since the last marks. Example: 100
    // ms real against 30 ms virtual, with the timer 40 ms away, gives a lag of 70 ms and a step of
    // min(70, 40) = 40 ms.
    const nanoseconds lag = duration_cast<nanoseconds>(realNow - realMark_) - (clockNow - clockMark_);
    const nanoseconds step = std::min(lag, due - clockNow);
    // Only a positive step moves the clock, so the clock is not moved back.
    if (step.count() > 0) platform::clock().sleepFor(step);
  }
  // The marks are taken after the step, so the step itself is not counted as lag next time.
  realMark_ = steady_clock::now();
  clockMark_ = Application::now();
  // The first call only sets the marks.
  paced_ = true;
}

TextSize QtRenderer::measureText(const Font& font, std::string_view text) {
  // Word wrapping measures word by word in the same font; worker threads
  // that set a caption measure too, each with its own cache.
  struct Measure {
    Font font;
    QFont qt;
    QFontMetrics metrics;
  };
  thread_local std::optional<Measure> cache;
  // A different font replaces the cache, while words measured one after another in the same font
  // reuse its metrics.
  if (!cache || !(cache->font == font)) {
    const QFont qt = qtFont(font);
    cache.emplace(Measure{font, qt, QFontMetrics(qt)});
  }
  const QFontMetrics& metrics = cache->metrics;
  const auto lines = splitLines(text);
  int width = 0;
  for (const auto& line : lines) width = std::max(width, metrics.horizontalAdvance(qtText(line)));
  // Height is the line count times lineStep, matching LabelWidget's drawing: two lines at 13 px
  // Latin give 32.
  return {width, static_cast<int>(lines.size()) * lineStep(cache->qt)};
}

TextSize QtRenderer::screenSize() const {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The available area leaves out space the desktop reserves for its panels.
    const QRect area = screen->availableGeometry();
    return {area.width(), area.height()};
  }
  // Without a screen, the base renderer's size is used.
  return Renderer::screenSize();
}

QWidget* QtRenderer::window(WindowHandle handle) const {
  // Message boxes are looked up by id first, then forms by a linear search of their handles.
  if (auto it = boxes_.find(handle.id); it != boxes_.end()) return it->second->window.get();
  for (const auto& [form, view] : forms_) {
    if (view->form && view->form->handle() == handle) return view->window.get();
  }
  return nullptr;
}

QWidget* QtRenderer::widget(const Control& control) const {
  // A form finds its own window. For any other control the cast gives null, which viewOf() never
  // puts in forms_ because it takes a reference.
  if (auto it = forms_.find(dynamic_cast<const Form*>(&control)); it != forms_.end()) return it->second->window.get();
  for (const auto& [form, view] : forms_) {
    for (const auto& cv : view->controls) {
      // Other controls are found by scanning every view's controls.
      if (cv.control == &control) return cv.widget;
    }
  }
  return nullptr;
}

}  // namespace zeffra::ui::qt
