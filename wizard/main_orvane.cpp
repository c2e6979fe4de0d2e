/*
 * The firmware wizard window. The constructor lays out the controls and wires their handlers, and
 * FormCreate then starts either at Welcome or, for a verification run given in the arguments, at
 * Verifying. Button and timer events go through handle, which looks up wizard::transition for the
 * current page and either enters a page, asks a yes/no question first, closes the host, or
 * reboots. enterPage applies the page's row from wizard::pageRow (what is visible, the button
 * captions, the message's place and text) and then does that page's own work with the host, which
 * supplies the drive entries, revisions and progress.
 */
#include "wizard/main_orvane.h"

#include "platform/platform.h"
#include "platform/trace.h"
#include "system/os_info.h"
#include "system/run_once.h"
#include "ui/application.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zeffra {

using wizard::Action;
using wizard::Event;
using wizard::Page;

namespace {

constexpr std::string_view kCheckSwitch = "/ORVANECHECK";

// Strips spaces and tabs at both ends only: " KQ26\t" gives "KQ26", and an empty or all-blank text
// gives "".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Every font the wizard sets uses height -12 and the Big5 character set; only the face name
// differs.
ui::Font designFont(const char* name) {
  ui::Font f;
  f.name = name;
  f.height = -12;
  f.charset = ui::kChineseBig5Charset;
  return f;
}

// The wizard's logo: a disc on white, 112 x 94, the same picture three times
// down the panel.
ui::Image logoImage() {
  constexpr int kWidth = 112, kHeight = 94;
  ui::Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.pixels.assign(static_cast<std::size_t>(kWidth * kHeight), 0xFFFFFFFFu);
  const double cx = kWidth / 2.0, cy = kHeight / 2.0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Distance from the pixel's centre to the image's centre (56, 47).
      const double r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      std::uint32_t pixel = 0xFFFFFFFFu;
      // Only the band 7 < r <= 40 is shaded. At r just above 7 the shade is 150, giving 75, 105
      // and 170 in the three low bytes; at r = 40 it is 232 (150 + 33 * 2.5, truncated), giving
      // 116, 146 and 252.
      if (r <= 40 && r > 7) {
        // Rings of the data area, lighter towards the rim.
        const auto shade = static_cast<std::uint32_t>(150 + (r - 7) * 2.5);
        pixel = 0xFF000000u | (shade / 2 << 16) | (shade / 2 + 30) << 8 | std::min<std::uint32_t>(shade + 20, 255);
      }
      // The outermost 1.5 pixels of the disc are overwritten with one dark colour; the hole (r <=
      // 7) and the corners stay white.
      if (r <= 40 && r > 38.5) pixel = 0xFF203060u;
      image.pixels[static_cast<std::size_t>(y * kWidth + x)] = pixel;
    }
  }
  return image;
}

}  // namespace

std::optional<VerificationRun> verificationRun(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3 || arguments[0] != kCheckSwitch) return std::nullopt;
  VerificationRun run;
  const std::string& index = arguments[1];
  int value = -1;
  const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), value);
  // Only a whole decimal number names a drive; "1x", "0x1", " 1" and
  // numbers beyond int do not.
  run.driveIndex = error == std::errc() && end == index.data() + index.size() && !index.empty() ? value : -1;
  run.expectedRevision = trimmed(arguments[2]);
  return run;
}

TMainOrvane::TMainOrvane(ui::Form* owner, wizard::WizardHost& host, std::vector<std::string> arguments)
    : Form(owner, "TMainOrvane"), host_(host), arguments_(std::move(arguments)) {
  setClientSize(444, 277);
  borderStyle = ui::BorderStyle::Single;
  borderIcons = {false, false, false, false};
  position = ui::FormPosition::ScreenCenter;
  font = designFont("MS Sans Serif");

  panLogo.setBounds(8, 10, 113, 257);
  panLogo.color = ui::clWhite;
  panLogo.borderStyle = ui::BorderKind::Single;
  panLogo.bevelOuter = ui::BevelCut::None;
  const ui::Image logo = logoImage();
  int logoTop = 0;
  // The pictures sit at tops 0, 94 and 188, so the third reaches 282 and runs past the panel's
  // 257-pixel height.
  for (ui::Picture* picture : {&imgLogo1, &imgLogo2, &imgLogo3}) {
    picture->setBounds(0, logoTop, 112, 94);
    picture->picture = logo;
    logoTop += 94;
  }

  lblMessage.font = designFont("MS Sans Serif");
  lblVersion.font = designFont("MS Sans Serif");
  lblVersion.setBounds(330, 10, 0, 0);
  lblVersion.visible = false;
  cboDrives.setBounds(146, 49, 290, 20);
  cboDrives.font = designFont("Courier New");
  cboDrives.itemHeight = 12;
  cboDrives.style = ui::ComboStyle::DropDownList;
  for (ui::Label* label : {&lblOldFW, &lblNewFW}) {
    label->font = designFont("MS Sans Serif");
    // The colour is set after the font is replaced, because assigning designFont again would drop
    // it.
    label->font.color = ui::clHotLight;
  }
  // Only the left edges are fixed here; copyRevisionLabels sets the tops from the message label's
  // position.
  lblOldFW.left = 185;
  lblNewFW.left = 270;
  pbar.setBounds(146, 220, 290, 13);
  memShowMsg.setBounds(146, 128, 290, 113);
  memShowMsg.readOnly = true;
  memShowMsg.scrollBars = ui::ScrollBars::Vertical;
  memShowMsg.color = ui::cl3DLight;
  imgRedx.setBounds(144, 32, 32, 32);
  imgRedx.picture = ui::Image::builtIn(ui::kIconCross);
  imgCheck.setBounds(144, 32, 32, 32);
  imgCheck.picture = ui::Image::builtIn(ui::kIconCheck);
  btnBack.setBounds(193, 247, 75, 20);
  btnNext.setBounds(268, 247, 75, 20);
  btnCancel.setBounds(360, 247, 75, 20);
  for (ui::Button* b : {&btnBack, &btnNext, &btnCancel}) b->font = designFont("MS Sans Serif");
  // Hidden until a page needs them: enterPage shows the drop-down, the revision labels and the bar
  // from the page row, while the images and the memo are shown only by showVerdict.
  for (ui::Control* c : std::initializer_list<ui::Control*>{&cboDrives, &lblOldFW, &lblNewFW, &pbar, &memShowMsg,
                                                             &imgRedx, &imgCheck}) {
    c->visible = false;
  }
  // The timer runs from construction on every page; handle ignores its UpdateDone wherever
  // transition gives nothing for the current page.
  tmrT1.interval = 1000;
  tmrT1.enabled = true;

  onCreate = ui::handler(this, &TMainOrvane::FormCreate);
  onShow = ui::handler(this, &TMainOrvane::FormShow);
  onClose = [this](ui::Component* sender, ui::CloseAction& action) { FormClose(sender, action); };
  onDestroy = ui::handler(this, &TMainOrvane::FormDestroy);
  btnNext.onClick = ui::handler(this, &TMainOrvane::btnNextClick);
  btnBack.onClick = ui::handler(this, &TMainOrvane::btnBackClick);
  btnCancel.onClick = ui::handler(this, &TMainOrvane::btnCancelClick);
  cboDrives.onChange = ui::handler(this, &TMainOrvane::cboDrivesChange);
  tmrT1.onTimer = ui::handler(this, &TMainOrvane::tmrT1Timer);
}

TMainOrvane::~TMainOrvane() { destroying(); }

// A verification run leaves page untouched and goes straight to Verifying; otherwise page is reset
// to None before Welcome is entered.
void TMainOrvane::FormCreate(ui::Component*) {
  caption = host_.caption();
  if (const auto run = verificationRun(arguments_)) {
    checkDriveIndex = run->driveIndex;
    expectedRevision = run->expectedRevision;
    enterPage(Page::Verifying);
    return;
  }
  page = Page::None;
  enterPage(Page::Welcome);
}

void TMainOrvane::FormShow(ui::Component*) { makeTopMost(); }

// Free is asked for on every close; FormDestroy then terminates the application when one exists.
void TMainOrvane::FormClose(ui::Component*, ui::CloseAction& action) { action = ui::CloseAction::Free; }

void TMainOrvane::FormDestroy(ui::Component*) {
  if (auto* app = ui::application()) app->terminate();
}

void TMainOrvane::btnNextClick(ui::Component*) { handle(Event::Next); }
void TMainOrvane::btnBackClick(ui::Component*) { handle(Event::Back); }
void TMainOrvane::btnCancelClick(ui::Component*) { handle(Event::Cancel); }

// The host's selection changes first, so the revision labels and the Next button read the newly
// chosen drive.
void TMainOrvane::cboDrivesChange(ui::Component*) {
  host_.select(cboDrives.itemIndex);
  copyRevisionLabels();
}

void TMainOrvane::tmrT1Timer(ui::Component*) {
  pbar.position = host_.progress().position;
  if (host_.updatedOnce()) handle(Event::UpdateDone);
}

// Events with no transition for the current page are ignored, leaving the page unchanged.
void TMainOrvane::handle(Event event) {
  const auto t = wizard::transition(page, event);
  if (!t) return;
  auto* app = ui::application();
  switch (t->action) {
    case Action::Enter:
      enterPage(t->to);
      return;
    // The question quotes lblNewFW, which copyRevisionLabels filled on the drive page; only Yes
    // moves to t->to, while No stays on the current page.
    case Action::ConfirmUpdate: {
      const std::string text = "The firmware of the selected drive will now be updated to version " +
                               lblNewFW.caption.str() + "." + "\n\nContinue with the update ?";
      if (app->messageBox(text, "Warning", ui::kMbYesNo | ui::kMbIconInformation | ui::kMbTopMost) ==
          ui::ModalResult::Yes) {
        enterPage(t->to);
      }
      return;
    }
    // Yes closes the host's main window; this window is not closed here.
    case Action::ConfirmCancel:
      if (app->messageBox(std::string(wizard::kCancelQuestion), "Warning",
                          ui::kMbYesNo | ui::kMbIconInformation | ui::kMbTopMost) == ui::ModalResult::Yes) {
        host_.close();
      }
      return;
    case Action::CloseMain:
      host_.close();
      return;
    // Only a refused reboot is reported; on success nothing more happens here.
    case Action::Restart: {
      OSInfo os;
      if (!os.Reboot()) {
        app->messageBox(std::string(wizard::kRebootRefused), "Warning",
                        ui::kMbOk | ui::kMbIconWarning | ui::kMbTopMost);
      }
      return;
    }
  }
}

// An unknown page (no row) leaves everything unchanged. For Verifying, verify re-enters through
// showVerdict, so page ends as Result.
void TMainOrvane::enterPage(Page next) {
  const wizard::PageRow* row = wizard::pageRow(next);
  if (!row) return;
  page = next;
  platform::trace::write({{"type", "wizard"}, {"page", static_cast<int>(next)}});
  lblVersion.visible = row->version;
  cboDrives.visible = lblOldFW.visible = lblNewFW.visible = row->driveControls;
  pbar.visible = row->progress;
  const auto apply = [](ui::Button& button, const wizard::ButtonRow& r) {
    button.caption = std::string(r.caption);
    button.visible = r.visible;
    button.enabled = r.enabled;
  };
  apply(btnBack, row->back);
  apply(btnNext, row->next);
  apply(btnCancel, row->cancel);
  // The images and the memo are hidden on every entry, which is why showVerdict sets them only
  // after its own enterPage call.
  imgCheck.visible = imgRedx.visible = memShowMsg.visible = false;
  lblMessage.left = row->messageLeft;
  lblMessage.top = row->messageTop;
  lblMessage.caption = std::string(row->text);

  switch (next) {
    case Page::Welcome:
      lblVersion.caption = std::string(wizard::kWizardVersionText);
      break;
    case Page::SelectDrive:
      cboDrives.items = host_.entries();
      cboDrives.itemIndex = host_.selection();
      copyRevisionLabels();
      break;
    // startUpdate runs before the progress range is read, and the timer is re-enabled so the bar
    // follows the host.
    case Page::Waiting: {
      host_.startUpdate();
      cursor = ui::Cursor::HourGlass;
      pbar.cursor = ui::Cursor::HourGlass;
      const auto progress = host_.progress();
      pbar.min = progress.min;
      pbar.max = progress.max;
      pbar.step = progress.step;
      tmrT1.enabled = true;
      break;
    }
    case Page::Complete:
      RegisterRunOnce();
      cursor = ui::Cursor::Default;
      pbar.cursor = ui::Cursor::Default;
      break;
    case Page::Verifying:
      verify();
      break;
    case Page::Result:
    case Page::None:
      break;
  }
}

void TMainOrvane::copyRevisionLabels() {
  lblOldFW.caption = host_.oldRevision();
  lblNewFW.caption = host_.newRevision();
  // Integer division comes first: a message 35 high at top 20 gives (35 / 7) * 6 + 20 = 50.
  const int top = (lblMessage.height / 7) * 6 + lblMessage.top;
  lblOldFW.top = top;
  lblNewFW.top = top;
  // Next follows the host's verdict on the selected drive, so a drive the host says needs no
  // update cannot go on.
  btnNext.enabled = host_.updateEnabled();
}

void TMainOrvane::verify() {
  // Inside the creation, before the window is first shown.
  const int count = static_cast<int>(host_.entries().size());
  // A malformed index argument arrives here as -1, so it ends as NoDrive, as does any index past
  // the host's entries.
  if (checkDriveIndex < 0 || checkDriveIndex >= count) {
    showVerdict(Verdict::NoDrive);
    return;
  }
  host_.select(checkDriveIndex);
  // expectedRevision was trimmed by verificationRun, but the host's revision is compared exactly
  // as given.
  showVerdict(host_.oldRevision() == expectedRevision ? Verdict::Match : Verdict::Mismatch);
}

void TMainOrvane::showVerdict(Verdict v) {
  verdict = v;
  platform::trace::write({{"type", "wizard"}, {"verdict", static_cast<int>(v)}});
  enterPage(Page::Result);
  const bool match = v == Verdict::Match;
  lblMessage.caption = std::string(match ? wizard::kSuccessText : wizard::kFailureText);
  imgCheck.visible = match;
  imgRedx.visible = !match;
  // The lines are set for every verdict, but the memo is visible only for Mismatch; NoDrive shows
  // the cross and the failure text without it.
  memShowMsg.lines = {"The firmware version reported by the drive " + host_.oldRevision() + " does",
                      "not match the expected version(" + expectedRevision + ")."};
  memShowMsg.visible = v == Verdict::Mismatch;
}

// Records the program's path, the selected drive's index and the new revision shown in lblNewFW.
void TMainOrvane::RegisterRunOnce() {
  registerRunOnce(platform::facts().programPath(), host_.selection(), lblNewFW.caption.str());
}

}  // namespace zeffra
