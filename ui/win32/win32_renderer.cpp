/*
 * Shows the application's model forms as native windows and keeps them in step with the model.
 * Impl holds a FormView per form and a ControlView per control, each with the look last applied;
 * sync compares the current looks with those and sends only the differences, rebuilding the child
 * windows when the list of controls changes. Window procedures reach the live Impl through a
 * per-thread global and feed clicks, selections, edits and keys back into the model inside
 * guarded(), whose exceptions are rethrown later from pumpEvents or idle. Message boxes run in the
 * system's own loop while a timer keeps the application's rounds going, idle paces a virtual
 * clock, and every event is also passed on to a headless renderer.
 */
#include "ui/win32/win32_renderer.h"

#include "platform/platform.h"
#include "ui/application.h"
#include "ui/win32/png_writer.h"

#ifndef UNICODE
#define UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <commctrl.h>
// The system's MessageBox macro would hide the form library's type.
#undef MessageBox

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

namespace zeffra::ui::win32 {

namespace {

// Class names registered once by registerClasses: forms, panes (panels, group boxes and
// containers), and the message-only window.
constexpr wchar_t kFormClass[] = L"ZeffraForm";
constexpr wchar_t kPaneClass[] = L"ZeffraPane";
constexpr wchar_t kMessageClass[] = L"ZeffraMessages";
// Posted by wake() to the message-only window so that a wait in waitForMessages returns;
// messageProc hands it to the default procedure.
constexpr UINT kWakeMessage = WM_APP + 1;
// The timer that bounds a finite wait; messageProc kills it on its first tick, so it fires at most
// once per wait.
constexpr UINT_PTR kClockTimer = 1;
// How often the application's rounds run while a message box's own loop
// has the thread (real time).
constexpr UINT kBoxRoundMs = 15;

// ---- Text ----

std::wstring wide(std::string_view text) {
  // Empty input returns empty without calling the system; a failed size query also yields an empty
  // string.
  if (text.empty()) return {};
  // Two calls: the first, with no buffer, returns the length needed; the second fills a string of
  // exactly that length.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  // The same two-call pattern as wide(), from UTF-16 back to UTF-8.
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Line ends as the system's controls show them: "\r\n".
std::string crlf(std::string_view text) {
  // Each lone '\r', lone '\n' or "\r\n" pair becomes one "\r\n": "a\rb\r\nc\nd" turns into
  // "a\r\nb\r\nc\r\nd".
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

using render::fileNamePart;
using render::joinLines;
using render::splitLines;

// ---- Colours, brushes and fonts ----

COLORREF colorRef(Color color) {
  // A colour whose top byte marks a system colour indexes the system table by its low byte, read
  // at the time of the call; any other colour keeps its low 24 bits unchanged.
  if ((color & 0xFF000000u) == kSystemColor) return GetSysColor(static_cast<int>(color & 0xFF));
  return static_cast<COLORREF>(color & 0xFFFFFFu);
}

// Fonts and brushes live as long as the process: forms of one run ask for
// a handful of each, and worker threads measure text with the same fonts.
class GdiCache {
 public:
  // The key holds every attribute passed to CreateFontW that can vary. A failed creation falls
  // back to the stock GUI font, and that fallback is cached too, so it is not retried.
  HFONT font(const Font& f) {
    std::lock_guard lock(mutex_);
    auto key = std::make_tuple(f.name, f.height, f.style.bold, f.style.italic, f.style.underline, f.style.strikeOut,
                               f.charset);
    auto it = fonts_.find(key);
    if (it != fonts_.end()) return it->second;
    const std::wstring name = wide(f.name);
    // The character set the control asks for decides which glyphs the
    // system finds for the name (Big5 and Shift-JIS texts need it).
    HFONT handle = CreateFontW(f.height == 0 ? -11 : f.height, 0, 0, 0, f.style.bold ? FW_BOLD : FW_NORMAL,
                               f.style.italic, f.style.underline, f.style.strikeOut,
                               static_cast<DWORD>(std::clamp(f.charset, 0, 255)), OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, name.c_str());
    if (!handle) handle = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    fonts_.emplace(std::move(key), handle);
    return handle;
  }
  // Keyed by the resolved COLORREF, so a system colour and an explicit colour equal to it share
  // one brush.
  HBRUSH brush(Color color) {
    std::lock_guard lock(mutex_);
    const COLORREF ref = colorRef(color);
    auto it = brushes_.find(ref);
    if (it != brushes_.end()) return it->second;
    HBRUSH handle = CreateSolidBrush(ref);
    brushes_.emplace(ref, handle);
    return handle;
  }

 private:
  // Guards both maps: measureText reaches font() from worker threads as well.
  std::mutex mutex_;
  std::map<std::tuple<std::string, int, bool, bool, bool, bool, int>, HFONT> fonts_;
  std::map<COLORREF, HBRUSH> brushes_;
};

GdiCache& gdi() {
  // Allocated once and never deleted, so its handles stay valid until the process ends.
  static GdiCache* cache = new GdiCache;
  return *cache;
}

// The height of a line of text. The windows were laid out for the
// desktop's own fonts, whose cell is about 1.2 times the character height;
// fonts with a taller cell (the CJK fonts Wine finds) are set at that step,
// never tighter than the character height and a pixel.
int lineStep(const Font& font, const TEXTMETRICW& tm) {
  // A zero height means 11 pixels. Example: 11 pixels gives a cap of (66 + 4) / 5 = 14; a font
  // whose tmHeight is 13 steps 13, one of 20 steps 14, and one of 10 steps 12, the floor of pixels
  // + 1.
  const int pixels = std::abs(font.height == 0 ? 11 : font.height);
  return std::max(pixels + 1, std::min(static_cast<int>(tm.tmHeight), (pixels * 6 + 4) / 5));
}

// ---- Drawing of our own: pictures, built-in icons, bevels ----

// Draws an image of the model (AARRGGBB pixels) into `dc` at `target`,
// blended over what is there.
void drawPixels(HDC dc, const RECT& target, int width, int height, const std::vector<std::uint32_t>& pixels) {
  // Refuses sizes the pixel vector cannot fill, so the loop below never reads past its end.
  if (width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height makes the rows top-down, so index i of the DIB is index i of `pixels`.
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!memory || !bitmap || !bits) {
    if (bitmap) DeleteObject(bitmap);
    if (memory) DeleteDC(memory);
    return;
  }
  // Premultiplied BGRA, as the blend wants it.
  auto* out = static_cast<std::uint32_t*>(bits);
  // Each channel is scaled by alpha with rounding: alpha 128 turns 255 into (32640 + 127) / 255 =
  // 128.
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * static_cast<std::size_t>(height); ++i) {
    const std::uint32_t p = pixels[i];
    const std::uint32_t a = p >> 24;
    const auto scale = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    out[i] = (a << 24) | (scale((p >> 16) & 0xFF) << 16) | (scale((p >> 8) & 0xFF) << 8) | scale(p & 0xFF);
  }
  HGDIOBJ old = SelectObject(memory, bitmap);
  // Per-pixel alpha with constant alpha 255; AlphaBlend also stretches width x height to the
  // target's size.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  AlphaBlend(dc, target.left, target.top, target.right - target.left, target.bottom - target.top, memory, 0, 0, width,
             height, blend);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

// A built-in icon drawn with plain shapes in a size x size square at (x, y).
void drawBuiltInIcon(HDC dc, std::string_view name, int x, int y, int size) {
  // Every pen, brush and font is created for one shape, and is deleted after the old object has
  // been selected back.
  const auto pen = [&](COLORREF c, int w) { return CreatePen(PS_SOLID, std::max(1, w), c); };
  const auto shape = [&](COLORREF fill, COLORREF line, const std::function<void()>& draw) {
    HBRUSH brush = CreateSolidBrush(fill);
    HPEN outline = pen(line, std::max(1, size / 16));
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldPen = SelectObject(dc, outline);
    draw();
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(brush);
    DeleteObject(outline);
  };
  // A bold Arial letter at three quarters of the square, centred in it and moved down a tenth of
  // its size.
  const auto glyph = [&](const wchar_t* text, COLORREF color) {
    HFONT font = CreateFontW(-(size * 3 / 4), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Arial");
    HGDIOBJ old = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, color);
    RECT r{x, y + size / 10, x + size, y + size};
    DrawTextW(dc, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteObject(font);
  };
  if (name == kIconWarning) {
    shape(RGB(255, 255, 0), RGB(0, 0, 0), [&] {
      const POINT points[] = {{x + size / 2, y + 1}, {x + size - 1, y + size - 2}, {x + 1, y + size - 2}};
      Polygon(dc, points, 3);
    });
    glyph(L"!", RGB(0, 0, 0));
  } else if (name == kIconError || name == kIconCross) {
    // The error icon is a red disc with a white cross; the plain cross draws only red strokes.
    const bool circle = name == kIconError;
    if (circle) shape(RGB(220, 0, 0), RGB(128, 0, 0), [&] { Ellipse(dc, x + 1, y + 1, x + size - 1, y + size - 1); });
    HPEN cross = pen(circle ? RGB(255, 255, 255) : RGB(220, 0, 0), size / 8);
    HGDIOBJ old = SelectObject(dc, cross);
    const int m = size / 4;
    MoveToEx(dc, x + m, y + m, nullptr);
    LineTo(dc, x + size - m, y + size - m);
    MoveToEx(dc, x + size - m, y + m, nullptr);
    LineTo(dc, x + m, y + size - m);
    SelectObject(dc, old);
    DeleteObject(cross);
  } else if (name == kIconInformation || name == kIconQuestion) {
    shape(RGB(255, 255, 255), RGB(0, 0, 200), [&] { Ellipse(dc, x + 1, y + 1, x + size - 1, y + size - 1); });
    glyph(name == kIconInformation ? L"i" : L"?", RGB(0, 0, 200));
  } else if (name == kIconCheck) {
    HPEN tick = pen(RGB(0, 150, 0), size / 8);
    HGDIOBJ old = SelectObject(dc, tick);
    MoveToEx(dc, x + size / 5, y + size / 2, nullptr);
    LineTo(dc, x + size * 2 / 5, y + size * 3 / 4);
    LineTo(dc, x + size * 4 / 5, y + size / 4);
    SelectObject(dc, old);
    DeleteObject(tick);
  } else {
    // An unknown name draws a white square with a grey frame.
    shape(RGB(255, 255, 255), RGB(128, 128, 128), [&] { Rectangle(dc, x + 1, y + 1, x + size - 1, y + size - 1); });
  }
}

void drawImage(HDC dc, const RECT& area, const Image& image, bool stretch, bool center) {
  // An image with no size draws nothing. When neither stretched nor centred it sits at the area's
  // top left with its own size; centring a 40-pixel image in a 100-pixel area puts it 30 pixels
  // in, and an image larger than the area starts left of or above it.
  if (image.empty()) return;
  const int w = image.width, h = image.height;
  RECT target{area.left, area.top, area.left + w, area.top + h};
  if (stretch) {
    target = area;
  } else if (center) {
    const int x = area.left + (area.right - area.left - w) / 2, y = area.top + (area.bottom - area.top - h) / 2;
    target = {x, y, x + w, y + h};
  }
  if (!image.icon.empty()) {
    // Built-in icons are square, drawn at the smaller side of the target.
    drawBuiltInIcon(dc, image.icon, target.left, target.top,
                    std::min(target.right - target.left, target.bottom - target.top));
  } else {
    drawPixels(dc, target, w, h, image.pixels);
  }
}

void line(HDC dc, int x1, int y1, int x2, int y2, COLORREF color) {
  HPEN p = CreatePen(PS_SOLID, 1, color);
  HGDIOBJ old = SelectObject(dc, p);
  MoveToEx(dc, x1, y1, nullptr);
  LineTo(dc, x2, y2);
  SelectObject(dc, old);
  DeleteObject(p);
}

// Box puts the first colour on top and left and the second on bottom and right, so Lowered shows
// shadow at the top left. `ri` and `b` are the last pixel column and row; LineTo leaves out its
// end point, hence the + 1 where a line must reach them.
void drawBevel(HDC dc, const RECT& r, BevelShape shape, BevelStyle style) {
  if (shape == BevelShape::Spacer) return;
  const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW), light = GetSysColor(COLOR_BTNHIGHLIGHT);
  const COLORREF first = style == BevelStyle::Lowered ? shadow : light;
  const COLORREF second = style == BevelStyle::Lowered ? light : shadow;
  const int l = r.left, t = r.top, ri = r.right - 1, b = r.bottom - 1;
  switch (shape) {
    case BevelShape::Box:
      line(dc, l, t, ri, t, first);
      line(dc, l, t, l, b, first);
      line(dc, l, b, ri + 1, b, second);
      line(dc, ri, t, ri, b, second);
      break;
    case BevelShape::Frame:
      line(dc, l, t, ri - 1, t, first);
      line(dc, l, t, l, b - 1, first);
      line(dc, l, b - 1, ri, b - 1, first);
      line(dc, ri - 1, t, ri - 1, b, first);
      line(dc, l + 1, t + 1, ri - 1, t + 1, second);
      line(dc, l + 1, t + 1, l + 1, b - 1, second);
      line(dc, l, b, ri + 1, b, second);
      line(dc, ri, t, ri, b + 1, second);
      break;
    case BevelShape::TopLine:
      line(dc, l, t, ri + 1, t, first);
      line(dc, l, t + 1, ri + 1, t + 1, second);
      break;
    case BevelShape::BottomLine:
      line(dc, l, b - 1, ri + 1, b - 1, first);
      line(dc, l, b, ri + 1, b, second);
      break;
    case BevelShape::LeftLine:
      line(dc, l, t, l, b + 1, first);
      line(dc, l + 1, t, l + 1, b + 1, second);
      break;
    case BevelShape::RightLine:
      line(dc, ri - 1, t, ri - 1, b + 1, first);
      line(dc, ri, t, ri, b + 1, second);
      break;
    case BevelShape::Spacer:
      break;
  }
}

// ---- What a control shows, as last applied ----

enum class Kind { Label, Button, Combo, Progress, Memo, Panel, Group, Picture, Bevel, Container };

// The first matching cast wins, so the order decides the kind of a class deriving from more than
// one of these; a BitmapButton counts as a Button, and build() tells it apart by its own cast.
Kind kindOf(Control& c) {
  if (dynamic_cast<Label*>(&c)) return Kind::Label;
  if (dynamic_cast<Button*>(&c)) return Kind::Button;
  if (dynamic_cast<ComboBox*>(&c)) return Kind::Combo;
  if (dynamic_cast<ProgressBar*>(&c)) return Kind::Progress;
  if (dynamic_cast<Memo*>(&c)) return Kind::Memo;
  if (dynamic_cast<Panel*>(&c)) return Kind::Panel;
  if (dynamic_cast<GroupBox*>(&c)) return Kind::Group;
  if (dynamic_cast<Picture*>(&c)) return Kind::Picture;
  if (dynamic_cast<Bevel*>(&c)) return Kind::Bevel;
  return Kind::Container;
}

// Pictures and bevels are drawn by the window they sit on, under its child
// windows, as graphic controls are.
bool drawnByParent(Kind kind) { return kind == Kind::Picture || kind == Kind::Bevel; }

using Look = render::ControlLook;

// A panel's caption is drawn by our own code, without its '&'.
Look shownLook(Control& c, const Look* previous) {
  Look look = render::lookOf(c, previous);
  // paneProc draws the text with DT_NOPREFIX, so the '&' is stripped here; comparing looks then
  // also sees the stripped text.
  if (dynamic_cast<Panel*>(&c)) look.text = stripAccelerator(look.text);
  return look;
}

// Everything sync applies to a form's window; the defaulted comparison and the field-by-field
// `changed` checks let sync touch only what differs.
struct FormLook {
  std::string caption;
  int left = 0, top = 0, clientWidth = 0, clientHeight = 0;
  Color color = clBtnFace;
  Font font;
  DWORD style = 0, exStyle = 0;
  bool closeBox = true;
  Cursor cursor = Cursor::Default;
  bool operator==(const FormLook&) const = default;
};

std::pair<DWORD, DWORD> windowStyles(Form& form) {
  // Every form clips its children and is a control parent, which lets IsDialogMessage move the
  // focus with Tab through nested panes.
  DWORD style = WS_CLIPCHILDREN, ex = WS_EX_CONTROLPARENT;
  switch (form.borderStyle) {
    case BorderStyle::None:
      style |= WS_POPUP;
      break;
    case BorderStyle::Single:
      style |= WS_CAPTION;
      break;
    case BorderStyle::Sizeable:
      style |= WS_CAPTION | WS_THICKFRAME;
      break;
    case BorderStyle::Dialog:
      style |= WS_CAPTION | DS_MODALFRAME;
      ex |= WS_EX_DLGMODALFRAME;
      break;
    case BorderStyle::ToolWindow:
      style |= WS_CAPTION;
      ex |= WS_EX_TOOLWINDOW;
      break;
    case BorderStyle::SizeToolWin:
      style |= WS_CAPTION | WS_THICKFRAME;
      ex |= WS_EX_TOOLWINDOW;
      break;
  }
  // Example: a Dialog asking for all border icons gets only WS_SYSMENU; minimize needs Single or
  // Sizeable, maximize needs Sizeable, and both need the system menu.
  if (form.borderStyle != BorderStyle::None) {
    if (form.borderIcons.systemMenu) style |= WS_SYSMENU;
    const bool plain = form.borderStyle == BorderStyle::Single || form.borderStyle == BorderStyle::Sizeable;
    if (plain && form.borderIcons.systemMenu && form.borderIcons.minimize) style |= WS_MINIMIZEBOX;
    if (form.borderStyle == BorderStyle::Sizeable && form.borderIcons.systemMenu && form.borderIcons.maximize) {
      style |= WS_MAXIMIZEBOX;
    }
  }
  if (form.topMost()) ex |= WS_EX_TOPMOST;
  return {style, ex};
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
  std::tie(look.style, look.exStyle) = windowStyles(form);
  look.closeBox = form.hasCloseBox();
  look.cursor = form.cursor;
  return look;
}

UINT boxType(const MessageBox& box) {
  // Only the button, icon and default-button bits of the model's flags are kept; the box is always
  // asked to come to the foreground.
  UINT type = box.flags & (MB_TYPEMASK | MB_ICONMASK | MB_DEFMASK);
  if (box.topMost) type |= MB_TOPMOST;
  return type | MB_SETFOREGROUND;
}

ModalResult resultOfId(int id) {
  switch (id) {
    case IDOK:
      return ModalResult::Ok;
    case IDCANCEL:
      return ModalResult::Cancel;
    case IDABORT:
      return ModalResult::Abort;
    case IDRETRY:
      return ModalResult::Retry;
    case IDIGNORE:
      return ModalResult::Ignore;
    case IDYES:
      return ModalResult::Yes;
    case IDNO:
      return ModalResult::No;
    default:
      // Any identifier without a model result, for instance a box closed by the system, maps to
      // None.
      return ModalResult::None;
  }
}

int idOfResult(ModalResult result) {
  switch (result) {
    case ModalResult::Ok:
      return IDOK;
    case ModalResult::Cancel:
      return IDCANCEL;
    case ModalResult::Abort:
      return IDABORT;
    case ModalResult::Retry:
      return IDRETRY;
    case ModalResult::Ignore:
      return IDIGNORE;
    case ModalResult::Yes:
      return IDYES;
    case ModalResult::No:
      return IDNO;
    case ModalResult::None:
      break;
  }
  // None has no button, so it answers as Cancel.
  return IDCANCEL;
}

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

}  // namespace

// ---- The renderer's state ----

struct ControlView {
  // The model control; its window, if any, keeps a pointer back to this view in GWLP_USERDATA.
  Control* control = nullptr;
  Kind kind = Kind::Container;
  HWND hwnd = nullptr;    // null for controls drawn by their parent
  HWND parent = nullptr;  // the window it sits on
  // The look last sent to the window; `applied` stays false until the first sync, which then
  // applies every field.
  Look last;
  bool applied = false;
};

struct FormView {
  Form* form = nullptr;
  HWND hwnd = nullptr;
  // The controls in the order seen at the last build; sync rebuilds when the form's list differs
  // in any way.
  std::vector<Control*> layout;
  std::vector<std::unique_ptr<ControlView>> controls;
  FormLook last;
  bool applied = false;
  bool shown = false;
  // The renderer's show counter at the form's last show, used by updateEnabled to tell which
  // windows came after a modal one.
  std::uint64_t order = 0;
};

// A message box whose system loop runs.
struct NativeBox {
  // The handle matches the box to its model; the caption finds the system's dialog window.
  WindowHandle handle;
  std::wstring caption;
  UINT_PTR timer = 0;
  // Set for the length of a round, so a tick of the timer during processMessages does not start a
  // nested round.
  bool pumping = false;
};

struct Win32Renderer::Impl {
  Win32Renderer& owner;
  HWND messages = nullptr;
  DWORD thread = GetCurrentThreadId();
  std::map<const Form*, std::unique_ptr<FormView>> forms;
  // Filled by build(), emptied by destroyControls and formDestroyed, so child messages only reach
  // views still owned by a form.
  std::map<HWND, ControlView*> controls;             // the child windows of shown forms
  std::map<std::uint64_t, const MessageBox*> boxes;  // opened, not yet closed
  std::vector<NativeBox> native;                     // innermost last
  std::uint64_t order = 0;
  int callbackDepth = 0;
  int syncing = 0;  // model-to-window updates running: control notifications are ours
  // The first exception from a guarded callback, held until rethrowPending.
  std::exception_ptr pending;
  // When the windows were last synced; pumpEvents syncs again only after 50 ms.
  std::chrono::steady_clock::time_point lastSync{};
  // Whether paceClock has marks yet; the first call only takes them.
  bool paced = false;
  std::chrono::steady_clock::time_point realMark{};
  std::chrono::nanoseconds clockMark{0};

  explicit Impl(Win32Renderer& r) : owner(r) {}

  Application* app() const { return owner.application_; }

  // Model code runs here from window procedures and timers; an exception is kept instead of being
  // thrown through the system's dispatch frames, and a later one is dropped while the first still
  // waits.
  void guarded(const std::function<void()>& work) {
    ++callbackDepth;
    try {
      work();
    } catch (...) {
      if (!pending) pending = std::current_exception();
    }
    --callbackDepth;
  }
  void rethrowPending() {
    if (!pending) return;
    // Cleared before rethrowing, so the next pump starts without it.
    std::exception_ptr error = std::exchange(pending, nullptr);
    std::rethrow_exception(error);
  }

  // The control a child window of ours shows, or null (a message box's
  // buttons, a drop-down list's own list, a window already gone).
  ControlView* controlOf(HWND hwnd) const {
    auto it = controls.find(hwnd);
    return it == controls.end() ? nullptr : it->second;
  }

  // A linear scan; a window without a view, such as one whose form was destroyed, gives null.
  FormView* viewOfWindow(HWND hwnd) {
    for (auto& [form, view] : forms) {
      if (view->hwnd == hwnd) return view.get();
    }
    return nullptr;
  }

  FormView& viewOf(Form& form);
  void build(FormView& view);
  void destroyControls(FormView& view);
  void sync(FormView& view);
  void syncAll();
  void applyControl(ControlView& cv, const Look* old, const Look& now);
  void updateEnabled();
  void paintGraphics(HWND parent, HDC dc);
  static void drawLabel(const ControlView& cv, HDC dc, const RECT& area);
  static void drawGlyphButton(const ControlView& cv, HDC dc, RECT area, UINT state);
  bool childMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
  void keyMessage(MSG& msg, bool& consumed);
  void waitForMessages(DWORD milliseconds);
  void paceClock(std::optional<std::chrono::nanoseconds> due);
  void runMessageBox(WindowHandle handle);
  void boxRound();
  bool capture(HWND hwnd, int& width, int& height, std::vector<std::uint32_t>& pixels);

  static LRESULT CALLBACK formProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK paneProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK messageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static void CALLBACK boxTimer(HWND, UINT, UINT_PTR id, DWORD);
};

namespace {
// The renderer whose windows live on this thread (one at a time).
Win32Renderer::Impl* gImpl = nullptr;

void registerClasses() {
  // Runs once per process. The form class takes the program's icon resource 1 and falls back to
  // the system's application icon; none of the classes has a background brush, so WM_ERASEBKGND
  // decides.
  static const bool registered = [] {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSEXW form{};
    form.cbSize = sizeof form;
    form.lpfnWndProc = Win32Renderer::Impl::formProc;
    form.hInstance = instance();
    form.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    form.hIcon = LoadIconW(instance(), MAKEINTRESOURCEW(1));
    if (!form.hIcon) form.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    form.lpszClassName = kFormClass;
    RegisterClassExW(&form);
    WNDCLASSEXW pane{};
    pane.cbSize = sizeof pane;
    pane.lpfnWndProc = Win32Renderer::Impl::paneProc;
    pane.hInstance = instance();
    pane.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    pane.lpszClassName = kPaneClass;
    RegisterClassExW(&pane);
    WNDCLASSEXW messages{};
    messages.cbSize = sizeof messages;
    messages.lpfnWndProc = Win32Renderer::Impl::messageProc;
    messages.hInstance = instance();
    messages.lpszClassName = kMessageClass;
    RegisterClassExW(&messages);
    return true;
  }();
  (void)registered;
}

}  // namespace

// ---- Window procedures ----

bool Win32Renderer::Impl::childMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  switch (msg) {
    case WM_COMMAND: {
      ControlView* cv = controlOf(reinterpret_cast<HWND>(lp));
      // Ignored while syncing: notifications raised by our own updates to the windows are not the
      // user's.
      if (!cv || syncing > 0) return false;
      const WORD code = HIWORD(wp);
      if (cv->kind == Kind::Button && code == BN_CLICKED) {
        auto* button = static_cast<Button*>(cv->control);
        guarded([&] { button->click(); });
      } else if (cv->kind == Kind::Combo && code == CBN_SELCHANGE) {
        auto* combo = static_cast<ComboBox*>(cv->control);
        const int index = static_cast<int>(SendMessageW(cv->hwnd, CB_GETCURSEL, 0, 0));
        // Recorded in the last look before the model hears of it, so the next sync does not send
        // the same index back when the model agrees.
        cv->last.itemIndex = index;
        guarded([&] { combo->select(index); });
      } else if (cv->kind == Kind::Memo && code == EN_CHANGE) {
        auto* memo = static_cast<Memo*>(cv->control);
        const int n = GetWindowTextLengthW(cv->hwnd);
        std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
        GetWindowTextW(cv->hwnd, text.data(), n + 1);
        text.resize(static_cast<std::size_t>(n));
        // Only the model's lines change here; the last look keeps the old text, so the next sync
        // compares with the window's text before writing it.
        guarded([&] { memo->lines = splitLines(narrow(text)); });
      } else {
        return false;
      }
      result = 0;
      return true;
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      ControlView* cv = item ? controlOf(item->hwndItem) : nullptr;
      // Only labels and glyph buttons are owner-drawn.
      if (!cv || (cv->kind != Kind::Label && cv->kind != Kind::Button)) return false;
      if (cv->kind == Kind::Label) {
        drawLabel(*cv, item->hDC, item->rcItem);
      } else {
        drawGlyphButton(*cv, item->hDC, item->rcItem, item->itemState);
      }
      result = TRUE;
      return true;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN: {
      ControlView* cv = controlOf(reinterpret_cast<HWND>(lp));
      if (!cv) return false;
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, colorRef(cv->last.font.color));
      // Labels and buttons draw transparently on their parent's colour unless given their own;
      // other controls get their own colour as text ground and brush.
      if (cv->kind == Kind::Label || cv->kind == Kind::Button) {
        // A label takes its parent's colour unless it was given its own.
        const Color ground = cv->last.color == clBtnFace ? cv->last.parentColor : cv->last.color;
        SetBkMode(dc, TRANSPARENT);
        result = reinterpret_cast<LRESULT>(gdi().brush(ground));
      } else {
        SetBkColor(dc, colorRef(cv->last.color));
        result = reinterpret_cast<LRESULT>(gdi().brush(cv->last.color));
      }
      return true;
    }
    default:
      break;
  }
  (void)hwnd;
  return false;
}

// A label: its ground (its own colour, or its parent's), then its lines one
// under the other at the layout's line height, each aligned on its own.
void Win32Renderer::Impl::drawLabel(const ControlView& cv, HDC dc, const RECT& area) {
  const Look& look = cv.last;
  const Color ground = look.color == clBtnFace ? look.parentColor : look.color;
  FillRect(dc, &area, gdi().brush(ground));
  HGDIOBJ oldFont = SelectObject(dc, gdi().font(look.font));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  const int pixels = std::abs(look.font.height == 0 ? 11 : look.font.height);
  const int step = lineStep(look.font, tm);
  // Glyphs sit in the character height, with the baseline at 88% of it.
  const int baseline = (step - pixels) / 2 + (pixels * 88 + 50) / 100;
  SetBkMode(dc, TRANSPARENT);
  // Disabled labels draw in the system's grey text colour.
  SetTextColor(dc, look.enabled ? colorRef(look.font.color) : GetSysColor(COLOR_GRAYTEXT));
  const UINT oldAlign = SetTextAlign(dc, TA_BASELINE | TA_LEFT | TA_NOUPDATECP);
  const auto lines = splitLines(look.text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::wstring text = wide(lines[i]);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    int x = area.left;
    if (look.alignment == Alignment::Right) x = area.right - size.cx;
    if (look.alignment == Alignment::Center) x = area.left + (area.right - area.left - size.cx) / 2;
    TextOutW(dc, x, area.top + static_cast<int>(i) * step + baseline, text.c_str(), static_cast<int>(text.size()));
  }
  SetTextAlign(dc, oldAlign);
  SelectObject(dc, oldFont);
}

namespace {
// The glyph a button of a kind shows when it was given none.
std::string_view kindIcon(ButtonKind kind) {
  switch (kind) {
    case ButtonKind::Ok:
    case ButtonKind::Yes:
    case ButtonKind::All:
      return kIconCheck;
    case ButtonKind::Cancel:
    case ButtonKind::No:
    case ButtonKind::Abort:
    case ButtonKind::Close:
      return kIconCross;
    case ButtonKind::Help:
      return kIconQuestion;
    case ButtonKind::Retry:
    case ButtonKind::Ignore:
    case ButtonKind::Custom:
      break;
  }
  return {};
}
}  // namespace

// A button with a glyph: the push button's frame (pressed, default,
// focused), then the glyph and the caption side by side in its middle.
void Win32Renderer::Impl::drawGlyphButton(const ControlView& cv, HDC dc, RECT area, UINT state) {
  const Look& look = cv.last;
  const bool pressed = (state & ODS_SELECTED) != 0;
  if (look.isDefault) {
    FrameRect(dc, &area, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    InflateRect(&area, -1, -1);
  }
  DrawFrameControl(dc, &area, DFC_BUTTON, DFCS_BUTTONPUSH | (pressed ? DFCS_PUSHED : 0));
  // The first of the glyph's images (it may hold one per state).
  Image glyph = look.image;
  // A strip of images side by side keeps only the first: 4 glyphs in 64 columns keep the first 16
  // columns of each row.
  if (!glyph.pixels.empty() && look.numGlyphs > 1 && glyph.width >= look.numGlyphs) {
    const int w = glyph.width / look.numGlyphs;
    std::vector<std::uint32_t> first;
    for (int y = 0; y < glyph.height; ++y) {
      const auto row = glyph.pixels.begin() + static_cast<std::ptrdiff_t>(y) * glyph.width;
      first.insert(first.end(), row, row + w);
    }
    glyph.width = w;
    glyph.pixels = std::move(first);
  }
  if (glyph.empty()) {
    const std::string_view icon = kindIcon(look.buttonKind);
    // A button of a known kind with no image gets its built-in 16-pixel icon.
    if (!icon.empty()) glyph = Image::builtIn(icon, 16);
  }
  HGDIOBJ oldFont = SelectObject(dc, gdi().font(look.font));
  const std::wstring text = wide(look.text);
  RECT measure{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measure, DT_CALCRECT | DT_SINGLELINE);
  const int glyphWidth = glyph.empty() ? 0 : glyph.width;
  // The 4-pixel gap appears only when there is both a glyph and text.
  const int gap = glyphWidth && !text.empty() ? 4 : 0;
  const int total = glyphWidth + gap + (measure.right - measure.left);
  const int shift = pressed ? 1 : 0;
  // Glyph and text are centred together as one block; pressed moves both one pixel right and down.
  int x = area.left + (area.right - area.left - total) / 2 + shift;
  const int middle = (area.top + area.bottom) / 2 + shift;
  if (glyphWidth) {
    const RECT place{x, middle - glyph.height / 2, x + glyph.width, middle - glyph.height / 2 + glyph.height};
    drawImage(dc, place, glyph, false, false);
    x += glyphWidth + gap;
  }
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, look.enabled ? colorRef(look.font.color) : GetSysColor(COLOR_GRAYTEXT));
  RECT textArea{x, area.top + shift, area.right, area.bottom + shift};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &textArea, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
  SelectObject(dc, oldFont);
  if (state & ODS_FOCUS) {
    RECT focus = area;
    InflateRect(&focus, -3, -3);
    DrawFocusRect(dc, &focus);
  }
}

// Scans the views of every form for pictures and bevels sitting on this window; controls not yet
// applied or hidden are skipped.
void Win32Renderer::Impl::paintGraphics(HWND parent, HDC dc) {
  for (auto& [form, view] : forms) {
    for (auto& cv : view->controls) {
      if (cv->parent != parent || !drawnByParent(cv->kind) || !cv->applied || !cv->last.visible) continue;
      const RECT r{cv->last.left, cv->last.top, cv->last.left + cv->last.width, cv->last.top + cv->last.height};
      if (cv->kind == Kind::Bevel) {
        drawBevel(dc, r, cv->last.shape, cv->last.bevelStyle);
      } else {
        drawImage(dc, r, cv->last.image, cv->last.stretch, cv->last.center);
      }
    }
  }
}

LRESULT CALLBACK Win32Renderer::Impl::formProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Impl* self = gImpl;
  // Messages for a window with no view, or whose form was destroyed, go to the default procedure.
  FormView* view = self ? self->viewOfWindow(hwnd) : nullptr;
  if (!view || !view->form) return DefWindowProcW(hwnd, msg, wp, lp);
  LRESULT result = 0;
  if (self->childMessage(hwnd, msg, wp, lp, result)) return result;
  switch (msg) {
    case WM_CLOSE: {
      // The close box, Alt+F4 or the system menu: the form decides, and
      // hides the window when it closes. Without a close box the user cannot
      // close it.
      Form* form = view->form;
      // Without a close box the request is swallowed; otherwise the application decides, and the
      // window is hidden only through formHidden.
      if (!form->hasCloseBox()) return 0;
      self->guarded([&] {
        if (self->app()) self->app()->closeWindow(form->handle());
      });
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(hwnd, &r);
      // Painted with the colour last applied, so the ground changes only after a sync.
      FillRect(reinterpret_cast<HDC>(wp), &r, gdi().brush(view->last.color));
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      self->paintGraphics(hwnd, dc);
      // onPaint is not called while a sync is running.
      if (view->form->onPaint && self->syncing == 0) {
        Form* form = view->form;
        self->guarded([&] { form->onPaint(form); });
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_MOVE:
      // A move by the user is written back to the model and to the last look, so the next sync
      // does not move the window back; our own moves during sync are skipped.
      if (view->applied && view->shown && IsWindowVisible(hwnd) && self->syncing == 0) {
        RECT r;
        GetWindowRect(hwnd, &r);
        view->form->left = r.left;
        view->form->top = r.top;
        view->last.left = r.left;
        view->last.top = r.top;
      }
      break;
    case WM_SETCURSOR:
      // The hourglass replaces the cursor only for the form's own client area messages; every
      // other cursor is left to the default procedure.
      if (view->last.cursor == Cursor::HourGlass) {
        SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK Win32Renderer::Impl::paneProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Impl* self = gImpl;
  // The view set in build(); zero once destroyControls or formDestroyed unregistered it.
  auto* cv = reinterpret_cast<ControlView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self || !cv) return DefWindowProcW(hwnd, msg, wp, lp);
  LRESULT result = 0;
  if (self->childMessage(hwnd, msg, wp, lp, result)) return result;
  switch (msg) {
    case WM_ERASEBKGND:
      // Nothing erased: WM_PAINT fills the whole client area itself.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      const Look& look = cv->last;
      // A group box takes its parent's colour unless given its own, as labels do; panels always
      // use their own.
      const Color ground = cv->kind == Kind::Group && look.color == clBtnFace ? look.parentColor : look.color;
      FillRect(dc, &r, gdi().brush(ground));
      HGDIOBJ oldFont = SelectObject(dc, gdi().font(look.font));
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, colorRef(look.font.color));
      const std::wstring text = wide(crlf(look.text));
      if (cv->kind == Kind::Panel) {
        // The single border, then the outer and the inner bevel, each shrinking the rectangle it
        // leaves for the next, and the caption single-line in what remains.
        if (look.border == BorderKind::Single) {
          FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
          InflateRect(&r, -1, -1);
        }
        const auto edge = [&](BevelCut cut, bool inner) {
          if (cut == BevelCut::None) return;
          const UINT kind = inner ? (cut == BevelCut::Raised ? BDR_RAISEDINNER : BDR_SUNKENINNER)
                                  : (cut == BevelCut::Raised ? BDR_RAISEDOUTER : BDR_SUNKENOUTER);
          DrawEdge(dc, &r, kind, BF_RECT | BF_ADJUST);
        };
        edge(look.bevelOuter, false);
        edge(look.bevelInner, true);
        UINT align = DT_CENTER;
        if (look.alignment == Alignment::Left) align = DT_LEFT;
        if (look.alignment == Alignment::Right) align = DT_RIGHT;
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
                  align | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      } else if (cv->kind == Kind::Group) {
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        RECT frame = r;
        // The etched frame starts half a text line down, so the caption, cleared from 8 pixels in,
        // sits on the top line.
        frame.top += tm.tmHeight / 2;
        DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
        if (!text.empty()) {
          SIZE size{};
          GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
          RECT caption{8, 0, 8 + size.cx + 4, tm.tmHeight};
          FillRect(dc, &caption, gdi().brush(ground));
          TextOutW(dc, 10, 0, text.c_str(), static_cast<int>(text.size()));
        }
      }
      SelectObject(dc, oldFont);
      // Pictures and bevels on the pane are drawn last, over its own painting.
      self->paintGraphics(hwnd, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK Win32Renderer::Impl::messageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The clock timer only has to end a wait; killing it makes it one-shot.
  if (msg == WM_TIMER && wp == kClockTimer) {
    KillTimer(hwnd, kClockTimer);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- Building and syncing the windows ----

FormView& Win32Renderer::Impl::viewOf(Form& form) {
  // A view is made on a form's first show; its window starts 100 x 100 at the default position
  // until sync sets its real place. An owner that has no view yet leaves the window unowned.
  auto& slot = forms[&form];
  if (!slot) {
    slot = std::make_unique<FormView>();
    slot->form = &form;
    const auto [style, ex] = windowStyles(form);
    HWND ownerWindow = nullptr;
    if (Form* o = form.owner(); o && o != &form) {
      if (auto it = forms.find(o); it != forms.end()) ownerWindow = it->second->hwnd;
    }
    // The view is in the map before the window exists: the procedure finds
    // it from the first message on.
    slot->hwnd = CreateWindowExW(ex, kFormClass, wide(form.caption.str()).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                 100, 100, ownerWindow, nullptr, instance(), nullptr);
  }
  return *slot;
}

void Win32Renderer::Impl::destroyControls(FormView& view) {
  // Children go with their parents: the windows on the form go, and with
  // them their own children.
  for (auto& cv : view.controls) {
    // Unregistered first, so messages raised while windows go find no view.
    if (cv->hwnd) {
      controls.erase(cv->hwnd);
      SetWindowLongPtrW(cv->hwnd, GWLP_USERDATA, 0);
    }
  }
  for (auto& cv : view.controls) {
    // Only windows sitting directly on the form are destroyed; windows nested in panes go with
    // them.
    if (cv->hwnd && cv->parent == view.hwnd) DestroyWindow(cv->hwnd);
  }
  view.controls.clear();
  view.layout.clear();
}

void Win32Renderer::Impl::build(FormView& view) {
  // build() counts as syncing, so notifications from windows being created are ignored.
  ++syncing;
  destroyControls(view);
  std::map<const Control*, HWND> windows;
  windows[view.form] = view.hwnd;
  view.form->forEachControl([&](Control& c) {
    view.layout.push_back(&c);
    auto cv = std::make_unique<ControlView>();
    cv->control = &c;
    cv->kind = kindOf(c);
    HWND parent = view.hwnd;
    // A control whose parent has no window of its own, such as a picture, a bevel or a parent not
    // seen yet, sits on the form's window.
    if (auto it = windows.find(c.parent()); it != windows.end() && it->second) parent = it->second;
    cv->parent = parent;
    const wchar_t* cls = nullptr;
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS, ex = 0;
    switch (cv->kind) {
      // Labels draw their lines themselves at the layout's line height.
      case Kind::Label:
        cls = L"STATIC";
        style |= SS_OWNERDRAW | SS_NOPREFIX;
        break;
      case Kind::Button:
        cls = L"BUTTON";
        // A button with a glyph draws glyph and caption itself.
        style |= WS_TABSTOP | (dynamic_cast<BitmapButton*>(&c) ? BS_OWNERDRAW : BS_PUSHBUTTON);
        break;
      case Kind::Combo:
        cls = L"COMBOBOX";
        // A list the user can only pick from, not type into.
        style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
        break;
      case Kind::Progress:
        cls = PROGRESS_CLASSW;
        break;
      case Kind::Memo:
        cls = L"EDIT";
        style |= WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL;
        ex |= WS_EX_CLIENTEDGE;
        break;
      case Kind::Panel:
      case Kind::Group:
      case Kind::Container:
        cls = kPaneClass;
        style |= WS_CLIPCHILDREN;
        ex |= WS_EX_CONTROLPARENT;
        break;
      case Kind::Picture:
      case Kind::Bevel:
        break;
    }
    if (cls) {
      // Created hidden and at zero size; applyControl then places and shows it on the first sync.
      cv->hwnd = CreateWindowExW(ex, cls, L"", style, 0, 0, 0, 0, parent, nullptr, instance(), nullptr);
      if (cv->hwnd) {
        SetWindowLongPtrW(cv->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cv.get()));
        controls[cv->hwnd] = cv.get();
      }
    }
    // Recorded even when null, so children of a parent-drawn control go to the form.
    windows[&c] = cv->hwnd;
    view.controls.push_back(std::move(cv));
  });
  --syncing;
}

void Win32Renderer::Impl::applyControl(ControlView& cv, const Look* old, const Look& now) {
  // With no old look every field counts as changed.
  const auto changed = [&](auto member) { return !old || old->*member != now.*member; };
  if (drawnByParent(cv.kind)) {
    // Drawn by the window it sits on: repaint the old and the new place.
    const auto invalidate = [&](const Look& l) {
      const RECT r{l.left, l.top, l.left + l.width, l.top + l.height};
      InvalidateRect(cv.parent, &r, TRUE);
    };
    if (old) invalidate(*old);
    invalidate(now);
    return;
  }
  HWND w = cv.hwnd;
  if (!w) return;
  const bool fontChanged = changed(&Look::font);
  if (fontChanged) SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(gdi().font(now.font)), FALSE);
  if (!old || old->left != now.left || old->top != now.top || old->width != now.width || old->height != now.height ||
      changed(&Look::items)) {
    int height = std::max(0, now.height);
    // A drop-down list's window includes its list.
    if (cv.kind == Kind::Combo) height += 8 * std::max(13, static_cast<ComboBox*>(cv.control)->itemHeight) + 4;
    SetWindowPos(w, nullptr, now.left, now.top, std::max(0, now.width), height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (changed(&Look::enabled)) EnableWindow(w, now.enabled);

  switch (cv.kind) {
    case Kind::Label:
      // The text is there for the accessibility tools; drawing uses the look.
      if (changed(&Look::text)) SetWindowTextW(w, wide(crlf(now.text)).c_str());
      break;
    case Kind::Button:
      if (changed(&Look::text)) SetWindowTextW(w, wide(now.text).c_str());
      // Glyph buttons draw their default frame themselves; a push style sent to them would replace
      // their owner-drawn style.
      if (changed(&Look::isDefault) && !now.glyphButton) {
        SendMessageW(w, BM_SETSTYLE, now.isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
      }
      break;
    case Kind::Combo:
      if (changed(&Look::items)) {
        SendMessageW(w, CB_RESETCONTENT, 0, 0);
        for (const auto& item : now.items) {
          SendMessageW(w, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(item).c_str()));
        }
      }
      if (changed(&Look::items) || changed(&Look::itemIndex)) {
        const int count = static_cast<int>(now.items.size());
        // An index outside the items clears the selection with -1.
        SendMessageW(w, CB_SETCURSEL, now.itemIndex >= 0 && now.itemIndex < count ? now.itemIndex : -1, 0);
      }
      break;
    case Kind::Progress:
      if (changed(&Look::min) || changed(&Look::max)) {
        // A range of zero width is widened by one: min 0 and max 0 become 0..1.
        SendMessageW(w, PBM_SETRANGE32, now.min, now.max > now.min ? now.max : now.min + 1);
      }
      if (changed(&Look::position) || changed(&Look::min) || changed(&Look::max)) {
        SendMessageW(w, PBM_SETPOS, now.position, 0);
      }
      break;
    case Kind::Memo: {
      if (changed(&Look::scrollBars)) {
        const bool horizontal = now.scrollBars == ScrollBars::Horizontal || now.scrollBars == ScrollBars::Both;
        const bool vertical = now.scrollBars == ScrollBars::Vertical || now.scrollBars == ScrollBars::Both;
        LONG_PTR style =
            GetWindowLongPtrW(w, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_HSCROLL | WS_VSCROLL | ES_AUTOHSCROLL);
        if (horizontal) style |= WS_HSCROLL | ES_AUTOHSCROLL;
        if (vertical) style |= WS_VSCROLL;
        SetWindowLongPtrW(w, GWL_STYLE, style);
        SetWindowPos(w, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED | SWP_NOACTIVATE);
      }
      if (changed(&Look::readOnly)) SendMessageW(w, EM_SETREADONLY, now.readOnly, 0);
      if (changed(&Look::text)) {
        const std::wstring text = wide(crlf(now.text));
        const int n = GetWindowTextLengthW(w);
        std::wstring current(static_cast<std::size_t>(n) + 1, L'\0');
        GetWindowTextW(w, current.data(), n + 1);
        current.resize(static_cast<std::size_t>(n));
        // Text the user has just typed comes back equal and is left alone, so the caret is not
        // moved.
        if (current != text) SetWindowTextW(w, text.c_str());
      }
      break;
    }
    case Kind::Panel:
    case Kind::Group:
    case Kind::Container:
    case Kind::Picture:
    case Kind::Bevel:
      break;
  }
  // SW_SHOWNA shows without activating.
  if (changed(&Look::visible)) ShowWindow(w, now.visible ? SW_SHOWNA : SW_HIDE);
  InvalidateRect(w, nullptr, TRUE);
}

void Win32Renderer::Impl::sync(FormView& view) {
  Form& form = *view.form;
  if (!view.hwnd) return;
  ++syncing;
  std::vector<Control*> layout;
  form.forEachControl([&](Control& c) { layout.push_back(&c); });
  // A control list that changed in any way, or a view still without controls, rebuilds all child
  // windows.
  if (layout != view.layout || (view.controls.empty() && !layout.empty())) {
    // build() counts itself as syncing, so the count is lowered around the call and restored after
    // it.
    --syncing;
    build(view);
    ++syncing;
  }

  const FormLook now = formLookOf(form);
  const FormLook* old = view.applied ? &view.last : nullptr;
  const auto changed = [&](auto member) { return !old || old->*member != now.*member; };
  HWND w = view.hwnd;
  if (changed(&FormLook::style) || changed(&FormLook::exStyle)) {
    const LONG_PTR visible = GetWindowLongPtrW(w, GWL_STYLE) & WS_VISIBLE;
    // FormLook never holds WS_VISIBLE, so the window's current visibility is kept; topmost needs
    // SetWindowPos, as the extended style alone does not reorder the window.
    SetWindowLongPtrW(w, GWL_STYLE, static_cast<LONG_PTR>(now.style) | visible);
    SetWindowLongPtrW(w, GWL_EXSTYLE, static_cast<LONG_PTR>(now.exStyle));
    SetWindowPos(w, (now.exStyle & WS_EX_TOPMOST) ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_FRAMECHANGED | SWP_NOACTIVATE);
  }
  if (changed(&FormLook::closeBox)) {
    // The close item of the system menu is greyed without a close box; WM_CLOSE also checks it.
    if (HMENU menu = GetSystemMenu(w, FALSE)) {
      EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | (now.closeBox ? MF_ENABLED : MF_GRAYED));
    }
  }
  if (changed(&FormLook::caption)) SetWindowTextW(w, wide(now.caption).c_str());
  if (changed(&FormLook::clientWidth) || changed(&FormLook::clientHeight) || changed(&FormLook::style) ||
      changed(&FormLook::left) || changed(&FormLook::top)) {
    // The model holds the client size; AdjustWindowRectEx turns it into the outer size for the
    // current styles, with at least one pixel each way. left and top are the outer window's
    // position.
    RECT r{0, 0, std::max(1, now.clientWidth), std::max(1, now.clientHeight)};
    AdjustWindowRectEx(&r, now.style, FALSE, now.exStyle);
    SetWindowPos(w, nullptr, now.left, now.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (changed(&FormLook::color)) InvalidateRect(w, nullptr, TRUE);
  view.last = now;
  view.applied = true;

  for (auto& cv : view.controls) {
    // Each control's look is computed from its previous one; unchanged controls are skipped, and
    // the previous look is copied before being overwritten, as applyControl compares old with new.
    Look look = shownLook(*cv->control, cv->applied ? &cv->last : nullptr);
    if (cv->applied && look == cv->last) continue;
    Look previous = cv->last;
    const bool had = cv->applied;
    cv->last = look;
    cv->applied = true;
    applyControl(*cv, had ? &previous : nullptr, look);
  }
  --syncing;
}

void Win32Renderer::Impl::syncAll() {
  lastSync = std::chrono::steady_clock::now();
  for (auto& [form, view] : forms) {
    if (view->shown) sync(*view);
  }
}

// While a modal form is up, the windows shown before it take no input.
void Win32Renderer::Impl::updateEnabled() {
  // The latest show order among shown modal forms. Example: main form shown first, a modal dialog
  // second, a form opened from the dialog third: only the main form is disabled. With no modal
  // form everything stays enabled.
  std::uint64_t modalOrder = 0;
  for (auto& [form, view] : forms) {
    if (view->shown && view->form && view->form->modal()) modalOrder = std::max(modalOrder, view->order);
  }
  for (auto& [form, view] : forms) {
    if (!view->hwnd) continue;
    const bool enabled = !view->shown || view->order >= modalOrder;
    if (IsWindowEnabled(view->hwnd) != static_cast<BOOL>(enabled)) EnableWindow(view->hwnd, enabled);
  }
}

// ---- Keys ----

void Win32Renderer::Impl::keyMessage(MSG& msg, bool& consumed) {
  // Only key presses, looked up on the form that owns the focused window.
  if (msg.message != WM_KEYDOWN) return;
  HWND root = GetAncestor(msg.hwnd, GA_ROOT);
  FormView* view = viewOfWindow(root);
  if (!view || !view->form) return;
  const auto vk = static_cast<int>(msg.wParam);
  int key = 0;
  if (vk == VK_RETURN) {
    // Enter presses the button that has the focus, as on the desktop.
    if (ControlView* cv = controlOf(GetFocus()); cv && cv->kind == Kind::Button && IsWindowEnabled(cv->hwnd)) {
      auto* button = static_cast<Button*>(cv->control);
      guarded([&] { button->click(); });
      consumed = true;
      return;
    }
    key = kKeyReturn;
  } else if (vk == VK_ESCAPE) {
    key = kKeyEscape;
  } else if (vk >= VK_F1 && vk <= VK_F12) {
    key = vk;
  } else if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) {
    // F1 to F12, letters and digits are passed by their virtual-key codes; any other key goes to
    // the system untouched.
    key = vk;
  }
  if (!key) return;
  // Shift, Alt, Ctrl in that order; a negative key state means the key is down.
  const ShiftState shift{GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_MENU) < 0, GetKeyState(VK_CONTROL) < 0};
  Form* form = view->form;
  bool handled = false;
  guarded([&] { handled = form->keyDown(key, shift); });
  // A key the form did not handle still goes on to the normal dispatch.
  consumed = handled;
}

// ---- Waiting ----

void Win32Renderer::Impl::waitForMessages(DWORD milliseconds) {
  // A finite wait also sets the clock timer, killed afterwards whether it fired or not;
  // MWMO_INPUTAVAILABLE makes the wait return for input already queued, not only for new input.
  if (milliseconds != INFINITE && milliseconds > 0 && messages) SetTimer(messages, kClockTimer, milliseconds, nullptr);
  MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (messages) KillTimer(messages, kClockTimer);
}

void Win32Renderer::Impl::paceClock(std::optional<std::chrono::nanoseconds> due) {
  using namespace std::chrono;
  // Only an installed platform backend has a clock to move.
  if (!platform::installed()) return;  // the application runs on the host's clock
  // A virtual clock stands still while the screen waits: move it on by the
  // real time that passed since the last look, up to the timer's due time.
  const auto realNow = steady_clock::now();
  const nanoseconds clockNow = Application::now();
  if (paced) {
    // The real time passed minus the clock time passed since the marks, capped at the time left to
    // `due`. Example: 40 ms real, 10 ms clock and a timer 20 ms ahead give min(30, 20) = 20 ms of
    // sleep.
    nanoseconds step = duration_cast<nanoseconds>(realNow - realMark) - (clockNow - clockMark);
    if (due) step = std::min(step, *due - clockNow);
    if (step.count() > 0) platform::clock().sleepFor(step);
  }
  // Marks are taken after the sleep, so the next step measures from here.
  realMark = steady_clock::now();
  clockMark = Application::now();
  paced = true;
}

// ---- Message boxes ----

void CALLBACK Win32Renderer::Impl::boxTimer(HWND, UINT, UINT_PTR id, DWORD) {
  Impl* self = gImpl;
  // Only the innermost box's timer starts a round, and never while one is running.
  if (!self || self->native.empty() || self->native.back().timer != id || self->native.back().pumping) return;
  self->boxRound();
}

// One round of the application while the innermost message box's own loop
// runs; when the model answered the box, the native one ends with it.
void Win32Renderer::Impl::boxRound() {
  NativeBox& box = native.back();
  box.pumping = true;
  // Copied because a nested box can grow and shrink `native` during processMessages, invalidating
  // the reference.
  const WindowHandle handle = box.handle;
  const std::wstring caption = box.caption;
  paceClock(std::nullopt);
  guarded([&] {
    if (app()) app()->processMessages();
  });
  // The vector may have grown and shrunk meanwhile (a nested box).
  if (!native.empty() && native.back().handle == handle) native.back().pumping = false;
  const MessageBox* model = app() ? app()->messageBoxOf(handle) : nullptr;
  // While the model's box has no answer, the system box stays up; once answered, or gone from the
  // application, it is ended with the matching button identifier.
  if (model && model->result == ModalResult::None) return;
  // The close timer found it by its caption; the system's window of that
  // caption is the box to end.
  HWND hwnd = FindWindowW(L"#32770", caption.c_str());
  DWORD process = 0;
  if (hwnd) GetWindowThreadProcessId(hwnd, &process);
  if (hwnd && process == GetCurrentProcessId()) {
    // A box the application no longer knows ends as Cancel.
    EndDialog(hwnd, idOfResult(model ? model->result : ModalResult::Cancel));
  }
}

void Win32Renderer::Impl::runMessageBox(WindowHandle handle) {
  auto it = boxes.find(handle.id);
  // Only boxes opened and not yet closed are run.
  if (it == boxes.end()) return;
  const MessageBox& box = *it->second;
  HWND ownerWindow = nullptr;
  // The owner is the first window of the application's list that is shown here; with none, the box
  // has no owner.
  for (const WindowHandle w : app()->windows()) {
    if (Form* f = app()->formOf(w)) {
      if (auto v = forms.find(f); v != forms.end() && v->second->shown) {
        ownerWindow = v->second->hwnd;
        break;
      }
    }
  }
  // Windows are synced before the system's loop takes the thread.
  syncAll();
  NativeBox nb;
  nb.handle = handle;
  nb.caption = wide(box.caption);
  // A thread timer without a window; the box's own loop calls boxTimer every 15 ms.
  nb.timer = SetTimer(nullptr, 0, kBoxRoundMs, boxTimer);
  native.push_back(nb);
  const std::wstring text = wide(crlf(box.text));
  // Blocks until the box closes, from the user or from boxRound; meanwhile pumpEvents does
  // nothing.
  const int id = MessageBoxW(ownerWindow, text.c_str(), nb.caption.c_str(), boxType(box));
  KillTimer(nullptr, nb.timer);
  native.pop_back();
  const MessageBox* model = app()->messageBoxOf(handle);
  if (model && model->result == ModalResult::None) {
    ModalResult result = resultOfId(id);
    // An answer the user gave: IDYES becomes Yes. An identifier with no result falls back to the
    // box's close answer, and then to its default button.
    if (result == ModalResult::None) result = model->closeAnswer().value_or(model->buttons[model->defaultButton]);
    guarded([&] { app()->answer(handle, resultName(result)); });
  }
}

// ---- Screenshots ----

bool Win32Renderer::Impl::capture(HWND hwnd, int& width, int& height, std::vector<std::uint32_t>& pixels) {
  // Repainted at once, frame and children included, so the capture shows the current look.
  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  RECT r;
  if (!GetWindowRect(hwnd, &r)) return false;
  width = r.right - r.left;
  height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC windowDc = GetWindowDC(hwnd);
  HDC memory = CreateCompatibleDC(windowDc);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(windowDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (memory && bitmap && bits) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    // The window's own pixels, frame and children included, as drawn.
    ok = BitBlt(memory, 0, 0, width, height, windowDc, 0, 0, SRCCOPY);
    // Flushes pending drawing so the DIB bits are complete before they are read.
    GdiFlush();
    SelectObject(memory, old);
    if (ok) {
      const auto* in = static_cast<const std::uint32_t*>(bits);
      // A 32-bit DIB holds each pixel as blue, green, red and an unused byte; read as
      // little-endian 32-bit words they are 0x00RRGGBB, the format encodePng takes once alpha is
      // set.
      pixels.assign(in, in + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
      // GDI leaves the fourth byte undefined, so every pixel is made opaque.
      for (auto& p : pixels) p |= 0xFF000000u;
    }
  }
  if (bitmap) DeleteObject(bitmap);
  if (memory) DeleteDC(memory);
  ReleaseDC(hwnd, windowDc);
  return ok;
}

// ---- Registration ----

bool interactiveWindowStation() {
  // Only a window station marked visible counts as interactive.
  HWINSTA station = GetProcessWindowStation();
  if (!station) return false;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void install() {
  // The check goes with the factory, so this renderer is offered only on an interactive window
  // station.
  setRendererFactory([]() -> std::unique_ptr<Renderer> { return std::make_unique<Win32Renderer>(); },
                     interactiveWindowStation);
}

Win32Options Win32Options::fromEnvironment() {
  Win32Options options;
  // Any value of the variable names the screenshot folder.
  if (const char* folder = std::getenv("ZEFFRA_SCREENSHOTS")) options.screenshots = folder;
  options.headless = HeadlessOptions::fromEnvironment();
  return options;
}

// ---- The renderer ----

Win32Renderer::Win32Renderer(Win32Options options)
    : impl_(std::make_unique<Impl>(*this)), options_(std::move(options)) {
  registerClasses();
  // Unless given, a run that saves screenshots is unattended: it never takes the foreground, and
  // idle waits as the headless renderer does.
  unattended_ = options_.unattended.value_or(!options_.screenshots.empty());
  headless_ = std::make_unique<HeadlessRenderer>(options_.headless);
  // A message-only window: it receives wake and timer messages but is never shown.
  impl_->messages = CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance(), nullptr);
  // One renderer's windows per thread; the destructor clears the pointer only if it still points
  // at this one.
  gImpl = impl_.get();
}

Win32Renderer::~Win32Renderer() {
  for (auto& [form, view] : impl_->forms) {
    // Destroying a form's window also destroys its child windows.
    if (view->hwnd) DestroyWindow(view->hwnd);
    view->hwnd = nullptr;
  }
  if (impl_->messages) DestroyWindow(impl_->messages);
  if (gImpl == impl_.get()) gImpl = nullptr;
}

void Win32Renderer::attach(Application& application) {
  Renderer::attach(application);
  headless_->attach(application);
}

void Win32Renderer::formShown(Form& form, const WindowState& state) {
  FormView& view = impl_->viewOf(form);
  view.shown = true;
  // The order is taken before sync, so updateEnabled sees this form as the latest shown.
  view.order = ++impl_->order;
  impl_->sync(view);
  if (view.hwnd) {
    // A shown form becomes the active window, as the desktop does it; only
    // a run with a person at the screen brings it to the foreground.
    ShowWindow(view.hwnd, SW_SHOW);
    // Only a run with a person at the screen takes the foreground.
    if (!unattended_) SetForegroundWindow(view.hwnd);
    UpdateWindow(view.hwnd);
  }
  impl_->updateEnabled();
  if (!options_.screenshots.empty() && view.hwnd) {
    std::string name = fileNamePart(form.caption.str());
    if (name.empty()) name = fileNamePart(form.name);
    if (name.empty()) name = "window";
    char number[16];
    // Names are numbered across the run, for instance 007-window.png when caption and form name
    // give no usable file name.
    std::snprintf(number, sizeof number, "%03d", render::nextScreenshotNumber());
    const std::string path = options_.screenshots + "/" + number + "-" + name + ".png";
    std::error_code error;
    // An error here is ignored; a folder that cannot be made shows up when the file cannot be
    // saved.
    std::filesystem::create_directories(std::filesystem::path(wide(options_.screenshots)), error);
    if (saveScreenshot(form, path)) {
      saved_.push_back(path);
    } else {
      std::fprintf(stderr, "zeffra: the screenshot %s could not be saved\n", path.c_str());
    }
  }
  // The headless renderer hears of every show, whether or not a window exists.
  headless_->formShown(form, state);
}

bool Win32Renderer::saveScreenshot(const Form& form, const std::string& path) {
  auto it = impl_->forms.find(&form);
  if (it == impl_->forms.end() || !it->second->hwnd) return false;
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  if (!impl_->capture(it->second->hwnd, width, height, pixels)) return false;
  const std::vector<std::uint8_t> png = encodePng(width, height, pixels);
  if (png.empty()) return false;
  // The path may hold Chinese or Japanese captions: the wide file API.
  std::FILE* file = _wfopen(wide(path).c_str(), L"wb");
  if (!file) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  // The close result counts too, as buffered data is only written out when the file is closed.
  return std::fclose(file) == 0 && written;
}

void Win32Renderer::formChanged(Form& form, const WindowState& before, const WindowState& now) {
  // Hidden forms are not synced; they catch up when shown again.
  if (auto it = impl_->forms.find(&form); it != impl_->forms.end() && it->second->shown) impl_->sync(*it->second);
  headless_->formChanged(form, before, now);
}

void Win32Renderer::formHidden(Form& form) {
  if (auto it = impl_->forms.find(&form); it != impl_->forms.end()) {
    it->second->shown = false;
    if (it->second->hwnd) ShowWindow(it->second->hwnd, SW_HIDE);
  }
  impl_->updateEnabled();
  headless_->formHidden(form);
}

void Win32Renderer::formDestroyed(Form& form) {
  auto it = impl_->forms.find(&form);
  if (it == impl_->forms.end()) return;
  std::unique_ptr<FormView> view = std::move(it->second);
  // The view leaves the map before its window is destroyed, so formProc gets no view for the
  // messages that follow and uses the default procedure.
  impl_->forms.erase(it);
  view->form = nullptr;
  for (auto& cv : view->controls) {
    if (!cv->hwnd) continue;
    impl_->controls.erase(cv->hwnd);
    SetWindowLongPtrW(cv->hwnd, GWLP_USERDATA, 0);
  }
  // Owned windows go with their owner: a dialog still shown keeps its own.
  if (view->hwnd) DestroyWindow(view->hwnd);
  // Windows shown before a modal form that is now gone are enabled again.
  impl_->updateEnabled();
}

void Win32Renderer::messageBoxOpened(const MessageBox& box) {
  impl_->boxes[box.handle.id] = &box;
  headless_->messageBoxOpened(box);
}

void Win32Renderer::messageBoxClosed(const MessageBox& box) { impl_->boxes.erase(box.handle.id); }

void Win32Renderer::messageAnswered(const MessageRecord& record) { headless_->messageAnswered(record); }

void Win32Renderer::modalStarted(WindowHandle window) {
  // The answer script works with windows on the screen as well.
  headless_->modalStarted(window);
}

void Win32Renderer::pumpEvents() {
  // While a message box's own loop has the thread, it takes the messages.
  if (!impl_->native.empty()) return;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // Quit messages are dropped; ending the run is the application's decision.
    if (msg.message == WM_QUIT) continue;
    bool consumed = false;
    impl_->keyMessage(msg, consumed);
    if (!consumed) {
      HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
      // Tab moves between controls as in a dialog.
      if (!(root && impl_->viewOfWindow(root) && msg.message == WM_KEYDOWN && msg.wParam == VK_TAB &&
            IsDialogMessageW(root, &msg))) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    // Rethrown right after the message that raised it, so later messages are not handled after a
    // failure.
    impl_->rethrowPending();
  }
  impl_->rethrowPending();
  // Syncs at most every 50 ms between idle calls.
  if (std::chrono::steady_clock::now() - impl_->lastSync >= std::chrono::milliseconds(50)) impl_->syncAll();
}

void Win32Renderer::wake() {
  if (impl_->messages) PostMessageW(impl_->messages, kWakeMessage, 0, 0);
  headless_->wake();
}

void Win32Renderer::idle(const IdleState& state) {
  // Windows are synced before every wait. An unattended run waits as the headless renderer does.
  impl_->syncAll();
  if (unattended_) {
    headless_->idle(state);
    return;
  }
  using namespace std::chrono;
  // A modal box the application opened and that has no system box yet is run now; the call returns
  // only after the box closes.
  if (state.modal && impl_->boxes.count(state.modal.id) &&
      std::none_of(impl_->native.begin(), impl_->native.end(),
                   [&](const NativeBox& b) { return b.handle == state.modal; })) {
    impl_->runMessageBox(state.modal);
    impl_->rethrowPending();
    return;
  }
  if (state.threadsAlive) {
    // Live worker threads may post work at any time, so the wait is kept short.
    impl_->waitForMessages(5);
    return;
  }
  if (state.nextTimerDue) {
    const nanoseconds due = *state.nextTimerDue;
    // The virtual clock is brought up to real time before and after the wait, so its timers fire
    // when their real time has passed.
    impl_->paceClock(due);
    const nanoseconds wait = due - Application::now();
    if (wait.count() <= 0) return;
    // At most 250 ms, rounded up: 1.2 ms waits 2 ms, 3 s waits 250 ms.
    impl_->waitForMessages(
        static_cast<DWORD>(ceil<milliseconds>(std::min<nanoseconds>(wait, milliseconds(250))).count()));
    impl_->paceClock(due);
    return;
  }
  // With no window and no modal box nothing can show one, so the application is told to terminate.
  if (!state.modal && application_ && application_->windows().empty()) {
    // No window and nothing that could show one: nobody can do anything.
    application_->terminate();
    return;
  }
  // Nothing is due: sleeps until a message arrives, a wake included.
  impl_->waitForMessages(INFINITE);
}

TextSize Win32Renderer::measureText(const Font& font, std::string_view text) {
  // Worker threads that set a caption measure too: a screen-compatible
  // memory context of their own.
  struct MeasureDc {
    // Each thread makes its own memory context on first use and deletes it when the thread ends;
    // fonts come from the shared cache.
    HDC dc = CreateCompatibleDC(nullptr);
    ~MeasureDc() {
      if (dc) DeleteDC(dc);
    }
  };
  thread_local MeasureDc measure;
  HDC dc = measure.dc;
  // When the context cannot be made, the headless measure is used.
  if (!dc) return headlessTextSize(font, text);
  HGDIOBJ old = SelectObject(dc, gdi().font(font));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  const auto lines = splitLines(text);
  int width = 0;
  for (const auto& l : lines) {
    const std::wstring w = wide(l);
    SIZE size{};
    if (!w.empty() && GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size)) {
      width = std::max(width, static_cast<int>(size.cx));
    }
  }
  SelectObject(dc, old);
  // Height is the number of lines times the line step: three lines of an 11-pixel font with
  // tmHeight 13 measure 39; width is the widest line.
  return {width, static_cast<int>(lines.size()) * lineStep(font, tm)};
}

TextSize Win32Renderer::screenSize() const {
  RECT area{};
  // The work area leaves out the taskbar; the base renderer answers when the query fails.
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return {area.right - area.left, area.bottom - area.top};
  return Renderer::screenSize();
}

void* Win32Renderer::window(const Form& form) const {
  auto it = impl_->forms.find(&form);
  return it == impl_->forms.end() ? nullptr : it->second->hwnd;
}

void* Win32Renderer::widget(const Control& control) const {
  // A linear search over registered windows; pictures and bevels have no window and give null.
  for (const auto& [hwnd, cv] : impl_->controls) {
    if (cv->control == &control) return hwnd;
  }
  return nullptr;
}

}  // namespace zeffra::ui::win32
