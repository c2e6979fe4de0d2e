// zeffra-win32-renderer-check: the Win32 renderer's round trip between the
// form library and native windows, run under Wine by
// scripts/windows-screenshots (no test framework in the Windows build). The
// native controls are worked as a user's input arrives (a click, a
// selection, typed text, Escape, the close box) and the model must see it;
// the model's fonts, texts and modal state must reach the windows. Prints
// each failed check and ends with 1 when there was one.
#include "ui/application.h"
#include "ui/win32/win32_renderer.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <commctrl.h>
#undef MessageBox

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace zeffra;

int failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "zeffra-win32-renderer-check: %s\n", what);
  ++failures;
}

std::wstring windowText(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

class TSample : public ui::Form {
 public:
  TSample() : ui::Form(nullptr, "TSample") {
    caption = "Sample";
    setBounds(100, 100, 420, 300);
    setClientSize(400, 260);
    title.caption = "\xe5\x8d\x87\xe7\xb4\x9a";  // Chinese for "upgrade"
    title.font.name = "Tahoma";
    title.font.charset = ui::kChineseBig5Charset;
    title.setBounds(10, 10, 200, 20);
    ok.caption = "OK";
    ok.isDefault = true;
    ok.setBounds(10, 220, 75, 25);
    ok.onClick = [this](ui::Component*) { ++clicks; };
    cancel.caption = "Cancel";
    cancel.isCancel = true;
    cancel.modalResult = ui::ModalResult::Cancel;
    cancel.setBounds(100, 220, 75, 25);
    cancel.onClick = [this](ui::Component*) { ++cancels; };
    drives.items = {"D: VEXO", "E: OTHER"};
    drives.itemIndex = 0;
    drives.setBounds(10, 40, 200, 21);
    drives.onChange = [this](ui::Component*) { ++changes; };
    log.setBounds(10, 70, 380, 100);
    log.lines = {"first"};
    bar.setBounds(10, 180, 380, 16);
    bar.position = 40;
  }
  ui::Label title{this, "title"};
  ui::Button ok{this, "ok"};
  ui::Button cancel{this, "cancel"};
  ui::ComboBox drives{this, "drives"};
  ui::Memo log{this, "log"};
  ui::ProgressBar bar{this, "bar"};
  int clicks = 0, cancels = 0, changes = 0;
};

}  // namespace

int main() {
  ui::win32::Win32Options options;
  options.unattended = false;
  auto owned = std::make_unique<ui::win32::Win32Renderer>(options);
  ui::win32::Win32Renderer& renderer = *owned;
  ui::Application app(std::move(owned));
  app.initialize();
  const auto hwnd = [&](const ui::Control& c) { return static_cast<HWND>(renderer.widget(c)); };

  TSample form;
  form.show();
  app.processMessages();
  HWND window = static_cast<HWND>(renderer.window(form));
  check(window && IsWindowVisible(window), "the form has no visible window");
  check(windowText(window) == L"Sample", "the window's caption is not the form's");
  RECT client{};
  GetClientRect(window, &client);
  check(client.right == 400 && client.bottom == 260, "the client area is not the form's");

  // Fonts: the name, height and character set the control asks for.
  LOGFONTW font{};
  HFONT handle = reinterpret_cast<HFONT>(SendMessageW(hwnd(form.title), WM_GETFONT, 0, 0));
  check(handle && GetObjectW(handle, sizeof font, &font) == sizeof font, "the label has no font");
  check(font.lfCharSet == CHINESEBIG5_CHARSET && font.lfHeight == -11 && std::wstring(font.lfFaceName) == L"Tahoma",
        "the label's font is not Tahoma, -11, Big5");
  check(windowText(hwnd(form.title)) == L"\x5347\x7d1a", "the Chinese caption did not arrive as UTF-16");

  // A click, a selection, typed text.
  SendMessageW(hwnd(form.ok), BM_CLICK, 0, 0);
  check(form.clicks == 1, "a click on the native button did not press the model's button");
  SendMessageW(hwnd(form.drives), CB_SETCURSEL, 1, 0);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(0, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hwnd(form.drives)));
  check(form.drives.itemIndex == 1 && form.changes == 1, "a selection in the list did not reach the model");
  check(SendMessageW(hwnd(form.bar), PBM_GETPOS, 0, 0) == 40, "the progress bar does not show the position");
  // Typing replaces the selection (WM_SETTEXT would tell the parent nothing).
  SendMessageW(hwnd(form.log), EM_SETSEL, 0, -1);
  SendMessageW(hwnd(form.log), EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"one\r\ntwo"));
  check(form.log.lines == std::vector<std::string>{"one", "two"}, "typed text did not reach the memo's lines");

  // The model's changes reach the windows after a round.
  form.log.lines = {"a", "b", "c"};
  form.drives.items.push_back("F: THIRD");
  form.bar.position = 75;
  app.processMessages();
  check(windowText(hwnd(form.log)) == L"a\r\nb\r\nc", "the memo does not show the model's lines");
  check(SendMessageW(hwnd(form.drives), CB_GETCOUNT, 0, 0) == 3, "the list does not show the model's items");
  check(SendMessageW(hwnd(form.bar), PBM_GETPOS, 0, 0) == 75, "the progress bar did not follow the model");
  form.ok.enabled = false;
  app.processMessages();
  check(!IsWindowEnabled(hwnd(form.ok)), "a disabled button is still enabled on the screen");

  // Escape pressed in the window presses the cancel button.
  PostMessageW(hwnd(form.drives), WM_KEYDOWN, VK_ESCAPE, 0);
  app.processMessages();
  check(form.cancels == 1, "Escape did not press the cancel button");

  // Without a close box the user cannot close the window; with one, the
  // form closes and hides.
  form.borderIcons.systemMenu = false;
  app.processMessages();
  SendMessageW(window, WM_CLOSE, 0, 0);
  app.processMessages();
  check(form.visible && IsWindowVisible(window), "the close box closed a window that has none");
  form.borderIcons.systemMenu = true;
  app.processMessages();
  SendMessageW(window, WM_CLOSE, 0, 0);
  app.processMessages();
  check(!form.visible && !IsWindowVisible(window), "the close box did not close the window");

  // A modal form: the window under it takes no input until it ends.
  form.show();
  app.processMessages();
  TSample dialog;
  dialog.caption = "Dialog";
  dialog.ok.modalResult = ui::ModalResult::Ok;
  bool ownerDisabled = false;
  ui::Timer press;
  press.interval = 50;
  press.onTimer = [&](ui::Component*) {
    press.enabled = false;
    ownerDisabled = !IsWindowEnabled(window);
    SendMessageW(hwnd(dialog.ok), BM_CLICK, 0, 0);
  };
  check(dialog.showModal() == ui::ModalResult::Ok, "the modal form did not end with its button's result");
  check(ownerDisabled, "the window under a modal form took input");
  check(IsWindowEnabled(window), "the window under a modal form stayed disabled after it ended");

  // Measuring: CJK text in a CJK font is measured, lines add up.
  const ui::TextSize one = renderer.measureText(form.title.font, "\xe5\x8d\x87\xe7\xb4\x9a");
  const ui::TextSize two = renderer.measureText(form.title.font, "\xe5\x8d\x87\n\xe7\xb4\x9a");
  check(one.width > 0 && two.height == 2 * one.height && two.width < one.width, "measuring text is wrong");

  form.hide();
  app.processMessages();
  if (failures == 0) std::puts("zeffra-win32-renderer-check: all checks passed");
  return failures == 0 ? 0 : 1;
}
