/*
 * Builds the dialogs shown after an update or a failed check: each constructor sets the frame,
 * then places its picture, labels and buttons with the dialog_kit helpers at design sizes.
 * ApplyLanguage, where present, hands the form and the text table for its dialog to
 * applyDialogTexts, and the program-notice dialogs pass their owner as well. Every FormShow makes
 * the window top-most. The restart buttons are of the Yes kind and call requestRestart; Later and
 * OK buttons close the window. makeUnattended returns the current caption, so it must follow the
 * language step to match what the close timer looks for.
 */
#include "dialogs/result_dialogs.h"

#include "dialogs/dialog_kit.h"
#include "dialogs/texts.h"
#include "system/os_info.h"

namespace zeffra {

using dialog_kit::autoLabel;
using dialog_kit::button;
using dialog_kit::fixedLabel;
using dialog_kit::DesignFont;
using dialog_kit::warningPicture;

namespace {

// DesignFont fields go name, pixels, bold, underline, colour, so these set bold and navy by
// position.
constexpr DesignFont kTahoma{"Tahoma", 11};
constexpr DesignFont kTahomaBold{"Tahoma", 11, true};
constexpr DesignFont kTahomaNavy{"Tahoma", 11, false, false, ui::clNavy};
constexpr DesignFont kTahomaBoldNavy{"Tahoma", 11, true, false, ui::clNavy};
constexpr DesignFont kVerdanaBold{"Verdana", 11, true};

// Asks for a restart and goes on whatever the answer: the session ends
// while the window closes, or the restart was refused and the caller goes
// on as after an accepted one.
void requestRestart() {
  OSInfo os;
  // Whether the request succeeded is discarded; the caller's flow is the same either way.
  static_cast<void>(os.Reboot());
}

// The frame shared by the three dialogs that name the program.
void programNoticeFrame(ui::Form& form, int clientWidth, int clientHeight) {
  // The English program caption is only the start; the language step may replace it.
  form.caption = std::string(kUpdaterCaptionEnglish);
  form.borderStyle = ui::BorderStyle::Dialog;
  form.borderIcons = dialog_kit::closeBoxOnly();
  form.position = ui::FormPosition::ScreenCenter;
  form.font = dialog_kit::font(kTahoma);
  // The sizes given are client sizes, so the outer window adds the dialog frame.
  form.setClientSize(clientWidth, clientHeight);
}

}  // namespace

// ---- TReboot ----------------------------------------------------------------

TReboot::TReboot(ui::Form* owner) : Form(owner, "Reboot") {
  caption = "Reboot Warning";
  borderStyle = ui::BorderStyle::Dialog;
  // With no title-bar buttons, the two buttons are the only controls in the window that end it.
  borderIcons = dialog_kit::noTitleBarButtons();
  position = ui::FormPosition::OwnerFormCenter;
  font = dialog_kit::font(kTahoma);
  setClientSize(302, 104);
  onShow = ui::handler(this, &TReboot::FormShow);

  // autoSize is left off, so the control keeps the 29x33 design bounds.
  warningPicture(Image1, 16, 8, 29, 33);
  autoLabel(Label1, 56, 20, "Your computer needs to be rebooted.", kTahomaBoldNavy);
  autoLabel(Label2, 16, 40, "A reboot is necesarry, and that all data should be saved. ", kTahomaNavy);

  // button() runs after setKind, so its caption and font are the ones left on the control,
  // whatever the kind sets; the Close kind ends the modal display as well.
  cmdRebootLater.setKind(ui::ButtonKind::Close);
  button(cmdRebootLater, 71, 68, 77, 25, "&Later", kTahomaBold);
  cmdRebootLater.hint = "Reboot Later";
  cmdRebootLater.onClick = ui::handler(this, &TReboot::cmdRebootLaterClick);
  cmdRebootNow.setKind(ui::ButtonKind::Yes);
  button(cmdRebootNow, 163, 68, 77, 25, "&Now", kTahomaBold);
  cmdRebootNow.hint = "Reboot Now";
  cmdRebootNow.onClick = ui::handler(this, &TReboot::cmdRebootNowClick);
}

TReboot::~TReboot() { destroying(); }

void TReboot::ApplyLanguage(int language) {
  // Unlike the program-notice dialogs, no owner is handed to the language step.
  applyDialogTexts(*this, dialogTexts(LocalizedDialog::TReboot), dialogLanguage(language));
}

// Hides both buttons, so only a close from outside, such as a close timer finding this caption,
// ends the window.
std::string TReboot::makeUnattended() {
  cmdRebootLater.visible = false;
  cmdRebootNow.visible = false;
  return caption;
}

// Runs on every show, so a window shown again is top-most again.
void TReboot::FormShow(ui::Component*) { makeTopMost(); }

void TReboot::cmdRebootLaterClick(ui::Component*) { close(); }

// The button's kind ends the modal display.
void TReboot::cmdRebootNowClick(ui::Component*) { requestRestart(); }

// ---- TRebootPelcor ----------------------------------------------------------

TRebootPelcor::TRebootPelcor(ui::Form* owner) : Form(owner, "RebootPelcor") {
  caption = "Reboot Warning";
  borderStyle = ui::BorderStyle::Dialog;
  borderIcons = dialog_kit::noTitleBarButtons();
  // The stay-on-top style is set up front, and FormShow still makes the window top-most.
  formStyle = ui::FormStyle::StayOnTop;
  position = ui::FormPosition::OwnerFormCenter;
  font = dialog_kit::font(kTahoma);
  setClientSize(448, 147);
  onShow = ui::handler(this, &TRebootPelcor::FormShow);

  warningPicture(Image1, 12, 8, 29, 33);
  fixedLabel(Label1, 52, 12, 377, 13, "The firmware has been successfully updated.", kTahomaBold, false);
  fixedLabel(Label2, 52, 52, 385, 45, "Please restart your computer to complete the installation.", kTahomaBold,
             true);

  // The only button here: there is no Later choice and no title-bar button.
  cmdRebootPelcorNow.setKind(ui::ButtonKind::Yes);
  button(cmdRebootPelcorNow, 167, 112, 102, 25, "Reboot", kTahomaBold);
  cmdRebootPelcorNow.hint = "RebootPelcor Now";
  cmdRebootPelcorNow.onClick = ui::handler(this, &TRebootPelcor::cmdRebootPelcorNowClick);
}

TRebootPelcor::~TRebootPelcor() { destroying(); }

void TRebootPelcor::ApplyLanguage(int language) {
  applyDialogTexts(*this, dialogTexts(LocalizedDialog::TRebootPelcor), dialogLanguage(language));
}

void TRebootPelcor::FormShow(ui::Component*) { makeTopMost(); }

void TRebootPelcor::cmdRebootPelcorNowClick(ui::Component*) { requestRestart(); }

// ---- TfrmRestart ------------------------------------------------------------

TfrmRestart::TfrmRestart(ui::Form* owner) : Form(owner, "frmRestart") {
  caption = "Restart Warning";
  // Sizeable, and setBounds sets the outer size 325x123, not the client size as in the other
  // dialogs; the title-bar buttons are left at their defaults.
  borderStyle = ui::BorderStyle::Sizeable;
  position = ui::FormPosition::ScreenCenter;
  // The form font is Verdana, while the buttons below are given bold Tahoma.
  font = dialog_kit::font({"Verdana", 11});
  setBounds(0, 0, 325, 123);
  onShow = ui::handler(this, &TfrmRestart::FormShow);

  warningPicture(Image1, 16, 8, 29, 33);
  // The carriage return breaks the line; two spaces before "Restart".
  autoLabel(Label1, 56, 12, "Your computer needs to restart for\rchanges to take effect.  Restart now?",
            kVerdanaBold);

  cmdRebootLater.setKind(ui::ButtonKind::Close);
  button(cmdRebootLater, 71, 60, 77, 25, "&Later", kTahomaBold);
  cmdRebootLater.hint = "Reboot Later";
  cmdRebootLater.onClick = ui::handler(this, &TfrmRestart::cmdRebootLaterClick);
  cmdRebootNow.setKind(ui::ButtonKind::Yes);
  button(cmdRebootNow, 179, 60, 77, 25, "&Restart", kTahomaBold);
  cmdRebootNow.hint = "Reboot Now";
  cmdRebootNow.onClick = ui::handler(this, &TfrmRestart::cmdRebootNowClick);
}

TfrmRestart::~TfrmRestart() { destroying(); }

void TfrmRestart::FormShow(ui::Component*) { makeTopMost(); }

void TfrmRestart::cmdRebootLaterClick(ui::Component*) { close(); }

void TfrmRestart::cmdRebootNowClick(ui::Component*) { requestRestart(); }

// ---- TMostUpdate ------------------------------------------------------------

TMostUpdate::TMostUpdate(ui::Form* owner) : Form(owner, "MostUpdate"), ownerForm(owner) {
  // `ownerForm` is set in the initializer list, so ApplyLanguage can hand it on.
  programNoticeFrame(*this, 407, 105);
  onShow = ui::handler(this, &TMostUpdate::FormShow);

  warningPicture(Image1, 8, 8, 37, 33);
  fixedLabel(Label1, 56, 20, 337, 33, "This DVD drive does not need update.", kTahomaBold, true);
  button(cmdOK, 148, 68, 101, 25, "OK", kTahoma);
  // As the default button, OK is pressed by Enter; there is no cancel button for Escape.
  cmdOK.isDefault = true;
  cmdOK.onClick = ui::handler(this, &TMostUpdate::cmdOKClick);
}

TMostUpdate::~TMostUpdate() { destroying(); }

void TMostUpdate::ApplyLanguage(int language) {
  // The owner goes to the language step along with the form and its texts.
  applyDialogTexts(*this, dialogTexts(LocalizedDialog::TMostUpdate), dialogLanguage(language), ownerForm);
}

void TMostUpdate::FormShow(ui::Component*) { makeTopMost(); }

void TMostUpdate::cmdOKClick(ui::Component*) { close(); }

// ---- TNoProperDrive ---------------------------------------------------------

TNoProperDrive::TNoProperDrive(ui::Form* owner) : Form(owner, "NoProperDrive"), ownerForm(owner) {
  programNoticeFrame(*this, 436, 104);
  onShow = ui::handler(this, &TNoProperDrive::FormShow);

  warningPicture(Image1, 8, 8, 37, 33);
  fixedLabel(Label1, 56, 20, 365, 29, "No supported drive detected.", kTahomaBold, true);
  button(cmdOK, 160, 64, 101, 25, "OK", kTahoma);
  cmdOK.isDefault = true;
  cmdOK.onClick = ui::handler(this, &TNoProperDrive::cmdOKClick);
}

TNoProperDrive::~TNoProperDrive() { destroying(); }

void TNoProperDrive::ApplyLanguage(int language) {
  applyDialogTexts(*this, dialogTexts(LocalizedDialog::TNoProperDrive), dialogLanguage(language), ownerForm);
}

// Unlike TReboot, the OK button stays visible; only the caption is returned.
std::string TNoProperDrive::makeUnattended() { return caption; }

void TNoProperDrive::FormShow(ui::Component*) { makeTopMost(); }

void TNoProperDrive::cmdOKClick(ui::Component*) { close(); }

// ---- TInvalidUser -----------------------------------------------------------

TInvalidUser::TInvalidUser(ui::Form* owner) : Form(owner, "InvalidUser"), ownerForm(owner) {
  programNoticeFrame(*this, 408, 128);
  onShow = ui::handler(this, &TInvalidUser::FormShow);

  warningPicture(Image1, 8, 8, 37, 33);
  // A fixed 13-pixel height holds one line even though word wrap is on.
  fixedLabel(Label1, 56, 20, 337, 13, "Logined by non-permission user .", kTahomaBold, true);
  fixedLabel(Label2, 56, 44, 333, 26, "Please login again by administrator user.", kTahomaBold, true);
  button(cmdOK, 156, 84, 101, 25, "OK", kTahoma);
  cmdOK.isDefault = true;
  cmdOK.onClick = ui::handler(this, &TInvalidUser::cmdOKClick);
}

TInvalidUser::~TInvalidUser() { destroying(); }

void TInvalidUser::ApplyLanguage(int language) {
  applyDialogTexts(*this, dialogTexts(LocalizedDialog::TInvalidUser), dialogLanguage(language), ownerForm);
}

std::string TInvalidUser::makeUnattended() { return caption; }

void TInvalidUser::FormShow(ui::Component*) { makeTopMost(); }

void TInvalidUser::cmdOKClick(ui::Component*) { close(); }

// ---- TShortMsg --------------------------------------------------------------

TShortMsg::TShortMsg(ui::Form* owner) : Form(owner, "ShortMsg") {
  // No buttons, no title-bar buttons and no language step: the window stays until the caller
  // closes it.
  caption = "Please wait...";
  borderStyle = ui::BorderStyle::Sizeable;
  borderIcons = dialog_kit::noTitleBarButtons();
  formStyle = ui::FormStyle::StayOnTop;
  position = ui::FormPosition::ScreenCenter;
  // No font is set on this form or its label, so both keep the ui defaults.
  setBounds(0, 0, 355, 79);
  onShow = ui::handler(this, &TShortMsg::FormShow);

  Label1.alignment = ui::Alignment::Center;
  // autoSize is switched off before the caption is set, so the text cannot resize the 297x17
  // centred box.
  Label1.autoSize = false;
  Label1.caption = "Creating service and scanning port, please wait ...";
  Label1.setBounds(32, 16, 297, 17);
}

TShortMsg::~TShortMsg() { destroying(); }

// Like the other dialogs, each show makes the window top-most, on top of its stay-on-top style.
void TShortMsg::FormShow(ui::Component*) { makeTopMost(); }

}  // namespace zeffra
