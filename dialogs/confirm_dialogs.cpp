/*
 * Builds four small windows in code: an update confirmation comparing firmware versions, a
 * pre-update warning, an already-up-to-date question and an eject-disc prompt. Each constructor
 * sets the window style, then places pictures, labels and buttons at fixed design coordinates and
 * binds the handlers. Each answering button writes true or false through the caller's answer
 * pointer, if one is set, and then closes the window. Three of the windows have ApplyLanguage,
 * which swaps the English design texts for the shared localized texts of that dialog, and every
 * window raises itself to top-most each time it is shown.
 */
#include "dialogs/confirm_dialogs.h"

#include "dialogs/dialog_kit.h"
#include "dialogs/texts.h"

namespace zeffra {

using dialog_kit::autoLabel;
using dialog_kit::button;
using dialog_kit::fixedLabel;
using dialog_kit::DesignFont;
using dialog_kit::warningPicture;

namespace {

// Design fonts shared by the layouts below; the navy one marks the version figures.
constexpr DesignFont kTahoma{"Tahoma", 11};
constexpr DesignFont kTahomaBold{"Tahoma", 11, true};
constexpr DesignFont kTahomaBoldNavy{"Tahoma", 11, true, false, ui::clNavy};
constexpr DesignFont kVerdanaBold{"Verdana", 12, true};

// A null answer pointer means the caller wants no result; the button still closes the window.
void writeAnswer(bool* answer, bool value) {
  if (answer != nullptr) *answer = value;
}

}  // namespace

// ---- TUpdateCfm -------------------------------------------------------------

TUpdateCfm::TUpdateCfm(ui::Form* owner) : Form(owner, "UpdateCfm") {
  caption = "Update Confirm ...";
  borderStyle = ui::BorderStyle::Single;
  borderIcons = dialog_kit::noTitleBarButtons();
  position = ui::FormPosition::ScreenCenter;
  font = dialog_kit::font(kTahoma);
  // The client size excludes the border and title bar; TfrmWarning sets its outer bounds instead.
  setClientSize(462, 212);
  onShow = ui::handler(this, &TUpdateCfm::FormShow);

  warningPicture(Image1, 8, 8, 33, 33);
  // The carriage return breaks the line.
  fixedLabel(Label1, 52, 12, 396, 41,
             "Do not open the drive while the update is running.\rClick the Update button to start the Update.",
             kTahomaBold, true);

  GroupBox1.caption = "";
  GroupBox1.font = dialog_kit::font(kTahoma);
  GroupBox1.setBounds(48, 56, 389, 109);
  autoLabel(Label2, 13, 16, "FW information", {"Tahoma", 11, true, true});
  autoLabel(Label3, 117, 40, "Current", kTahomaBold, ui::Alignment::Center);
  autoLabel(Label4, 221, 40, "After Updating", kTahomaBold, ui::Alignment::Center);
  autoLabel(Label5, 37, 64, "Version", kTahomaBold, ui::Alignment::Right);
  // The XXXX design text stays until something outside this constructor sets the two version
  // labels.
  autoLabel(lblOldFW, 121, 64, "XXXX", kTahomaBoldNavy);
  autoLabel(Label8, 185, 64, "-->", kTahomaBoldNavy);
  autoLabel(lblNewFW, 245, 64, "XXXX", kTahomaBoldNavy);

  // The kinds bring the default and cancel roles and the glyphs.
  cmdOK.setKind(ui::ButtonKind::Ok);
  button(cmdOK, 119, 177, 96, 25, "Update", kTahomaBold);
  cmdOK.onClick = ui::handler(this, &TUpdateCfm::cmdOKClick);
  cmdCancel.setKind(ui::ButtonKind::Cancel);
  button(cmdCancel, 271, 177, 96, 25, "Cancel", kTahomaBold);
  cmdCancel.onClick = ui::handler(this, &TUpdateCfm::cmdCancelClick);
}

TUpdateCfm::~TUpdateCfm() { destroying(); }

void TUpdateCfm::ApplyLanguage(int language) {
  // The int language is mapped to a DialogLanguage first, then the TUpdateCfm text table is
  // applied.
  applyDialogTexts(*this, dialogTexts(LocalizedDialog::TUpdateCfm), dialogLanguage(language));
}

void TUpdateCfm::FormShow(ui::Component*) { makeTopMost(); }

// Update answers true and Cancel answers false; both close the window.
void TUpdateCfm::cmdOKClick(ui::Component*) {
  writeAnswer(answer, true);
  close();
}

void TUpdateCfm::cmdCancelClick(ui::Component*) {
  writeAnswer(answer, false);
  close();
}

// ---- TfrmWarning ------------------------------------------------------------

TfrmWarning::TfrmWarning(ui::Form* owner) : Form(owner, "frmWarning") {
  caption = "Warning Information";
  borderStyle = ui::BorderStyle::Sizeable;
  position = ui::FormPosition::ScreenCenter;
  font = dialog_kit::font(kTahoma);
  setBounds(0, 0, 432, 145);
  onShow = ui::handler(this, &TfrmWarning::FormShow);

  warningPicture(Image1, 16, 16, 33, 33);
  fixedLabel(Label1, 64, 12, 273, 21, "1. Please remove any media from drive.", kVerdanaBold, true);
  fixedLabel(Label2, 64, 28, 209, 21, "2. Close other open programs.", kVerdanaBold, true);
  // The carriage return and leading spaces put the second line under the text after "3.".
  fixedLabel(Label3, 64, 44, 353, 29,
             "3. WARNING : Do not shutdown/power down system\r     when firmware is being updated !", kVerdanaBold,
             true);

  cmdOK.setKind(ui::ButtonKind::Ok);
  button(cmdOK, 95, 84, 96, 25, "Update", kTahomaBold);
  cmdOK.onClick = ui::handler(this, &TfrmWarning::cmdOKClick);
  cmdCancel.setKind(ui::ButtonKind::Cancel);
  button(cmdCancel, 231, 84, 96, 25, "Cancel", kTahomaBold);
  cmdCancel.onClick = ui::handler(this, &TfrmWarning::cmdCancelClick);
}

TfrmWarning::~TfrmWarning() { destroying(); }

void TfrmWarning::FormShow(ui::Component*) { makeTopMost(); }

void TfrmWarning::cmdOKClick(ui::Component*) {
  writeAnswer(answer, true);
  close();
}

void TfrmWarning::cmdCancelClick(ui::Component*) {
  writeAnswer(answer, false);
  close();
}

// ---- TShowMsg ---------------------------------------------------------------

TShowMsg::TShowMsg(ui::Form* owner) : Form(owner, "ShowMsg") {
  caption = "ShowMsg";
  borderStyle = ui::BorderStyle::Dialog;
  borderIcons = dialog_kit::closeBoxOnly();
  position = ui::FormPosition::OwnerFormCenter;
  font = dialog_kit::font(kTahoma);
  setClientSize(362, 104);
  onShow = ui::handler(this, &TShowMsg::FormShow);
  onClose = [this](ui::Component* sender, ui::CloseAction& action) { FormClose(sender, action); };

  warningPicture(Image1, 8, 16, 32, 32, true);
  autoLabel(lblShowMsg, 60, 27, "Your drive's Firmware is already the most updated ! ", kTahoma);

  // These buttons have no kind, so the glyphs and the default and cancel roles are set by hand.
  button(cmdYes, 110, 68, 77, 25, "&Yes", kTahoma);
  cmdYes.glyph = ui::Image::builtIn(ui::kIconCheck, 16);
  cmdYes.numGlyphs = 2;
  cmdYes.hint = "Yes";
  cmdYes.isDefault = true;
  cmdYes.onClick = ui::handler(this, &TShowMsg::cmdYesClick);

  button(cmdNo, 193, 68, 77, 25, "&No", kTahoma);
  cmdNo.glyph = ui::Image::builtIn(ui::kIconCross, 16);
  cmdNo.numGlyphs = 2;
  cmdNo.hint = "No";
  cmdNo.isCancel = true;
  cmdNo.onClick = ui::handler(this, &TShowMsg::cmdNoClick);
}

TShowMsg::~TShowMsg() { destroying(); }

void TShowMsg::ApplyLanguage(int language, int editionCode) {
  const DialogLanguage lang = dialogLanguage(language);
  // Only edition code 2 combined with English changes the label font; every other pair keeps the
  // design Tahoma 11.
  if (editionCode == 2 && lang == DialogLanguage::English) {
    lblShowMsg.font.charset = ui::kChineseBig5Charset;
    lblShowMsg.font.setSize(9);
  }
  // The question reads the same in every edition, so editions without a
  // text of their own get it too: with the design texts the window would
  // ask nothing and be captioned "ShowMsg", where the unattended display's
  // close timer looks for "Warning" and would never find it.
  applyDialogTexts(*this, dialogTexts(LocalizedDialog::TShowMsg), lang);
  // Runs after the texts are applied so the width follows the translated label.
  fitWidth();
}

// Widens the window to the label and centres the two buttons around the middle with a 10-pixel
// gap. With a picture width of 32 and a label width of 300 the new width is 366, so Yes (77 wide)
// goes to 183 - 77 - 5 = 101 and No to 188.
void TShowMsg::fitWidth() {
  lblShowMsg.autoSize = true;
  lblShowMsg.adjustSize();
  const int newWidth = Image1.width + lblShowMsg.width + 34;
  setBounds(left, top, newWidth, height);
  cmdYes.left = newWidth / 2 - cmdYes.width - 5;
  cmdNo.left = newWidth / 2 + 5;
}

// Hides both buttons and returns the current caption, which ApplyLanguage may already have
// replaced.
std::string TShowMsg::makeUnattended() {
  cmdYes.visible = false;
  cmdNo.visible = false;
  return caption;
}

void TShowMsg::FormShow(ui::Component*) { makeTopMost(); }

// Closing by the close box or a close request answers nothing: the caller's
// preset value stands.
void TShowMsg::FormClose(ui::Component*, ui::CloseAction&) {}

// Yes answers true and No answers false; closing by the close box goes through FormClose and
// writes nothing.
void TShowMsg::cmdYesClick(ui::Component*) {
  writeAnswer(answer, true);
  close();
}

void TShowMsg::cmdNoClick(ui::Component*) {
  writeAnswer(answer, false);
  close();
}

// ---- TEjectDisc -------------------------------------------------------------

TEjectDisc::TEjectDisc(ui::Form* owner) : Form(owner, "EjectDisc"), ownerForm(owner) {
  // The English updater caption stands until ApplyLanguage applies the TEjectDisc texts, which
  // also receive the owner form.
  caption = std::string(kUpdaterCaptionEnglish);
  borderStyle = ui::BorderStyle::Dialog;
  borderIcons = dialog_kit::closeBoxOnly();
  position = ui::FormPosition::ScreenCenter;
  font = dialog_kit::font(kTahoma);
  setClientSize(383, 119);
  // Escape is no answer here: Cancel is a plain button.
  acceptEscape = false;
  onShow = ui::handler(this, &TEjectDisc::FormShow);

  warningPicture(Image1, 8, 4, 33, 33);
  fixedLabel(Label1, 56, 16, 317, 13, "Under insert disk", kTahomaBold, true);
  fixedLabel(Label2, 56, 36, 317, 26, "Please click \"OK\" button and eject the disk.", kTahomaBold, true);

  // OK is the default button; Cancel has no role and only answers when clicked.
  button(cmdOK, 60, 80, 101, 25, "OK", kTahoma);
  cmdOK.isDefault = true;
  cmdOK.onClick = ui::handler(this, &TEjectDisc::cmdOKClick);
  button(cmdCancel, 204, 80, 101, 25, "Cancel", kTahoma);
  cmdCancel.onClick = ui::handler(this, &TEjectDisc::cmdCancelClick);
}

TEjectDisc::~TEjectDisc() { destroying(); }

void TEjectDisc::ApplyLanguage(int language) {
  applyDialogTexts(*this, dialogTexts(LocalizedDialog::TEjectDisc), dialogLanguage(language), ownerForm);
}

void TEjectDisc::FormShow(ui::Component*) { makeTopMost(); }

// OK answers true and Cancel answers false; both close the window.
void TEjectDisc::cmdOKClick(ui::Component*) {
  writeAnswer(answer, true);
  close();
}

void TEjectDisc::cmdCancelClick(ui::Component*) {
  writeAnswer(answer, false);
  close();
}

}  // namespace zeffra
