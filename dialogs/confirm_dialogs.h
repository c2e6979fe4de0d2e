// The four questions on the way into an update. The update command creates
// one with the main window as owner, hands it the address of a bool of its
// own (SetAnswer), runs the language step, shows it modally, destroys it and
// reads the bool:
//
//   bool go = false;
//   auto dlg = ui::newForm<TUpdateCfm>(this);
//   dlg->SetAnswer(&go);
//   dlg->ApplyLanguage(options.value(1));
//   dlg->lblOldFW.caption = drive.revision;
//   dlg->lblNewFW.caption = package.newRevision(slot);
//   dlg->showModal();
//   dlg.reset();
//   if (!go) ...
//
// The buttons write the answer (true for the positive, false for the
// negative one) and close the window; closing it any other way (close box,
// Alt+F4, a close request) leaves the bool as the caller preset it. Without
// an answer location the buttons only close the window. The value of the
// modal display is not used.
#pragma once

#include <string>

#include "ui/form.h"

namespace zeffra {

// "Update Confirm ...": the revisions before and after, Update or Cancel.
// Enter presses Update, Escape Cancel; no title-bar buttons.
class TUpdateCfm : public ui::Form {
 public:
  explicit TUpdateCfm(ui::Form* owner);
  ~TUpdateCfm() override;

  void SetAnswer(bool* value) { answer = value; }
  // Option-1 language: 1 Traditional Chinese, 2 Japanese, else English.
  void ApplyLanguage(int language);

  bool* answer = nullptr;

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::GroupBox GroupBox1{this, "GroupBox1"};
  ui::Label Label2{&GroupBox1, "Label2"};
  ui::Label Label3{&GroupBox1, "Label3"};
  ui::Label Label4{&GroupBox1, "Label4"};
  ui::Label Label5{&GroupBox1, "Label5"};
  ui::Label lblOldFW{&GroupBox1, "lblOldFW"};
  ui::Label Label8{&GroupBox1, "Label8"};
  ui::Label lblNewFW{&GroupBox1, "lblNewFW"};
  ui::BitmapButton cmdOK{this, "cmdOK"};
  ui::BitmapButton cmdCancel{this, "cmdCancel"};

  void FormShow(ui::Component* sender);
  void cmdOKClick(ui::Component* sender);
  void cmdCancelClick(ui::Component* sender);
};

// "Warning Information": the checklist before an update of editions 3 and
// 5. English only (no language step). Enter presses Update, Escape Cancel.
class TfrmWarning : public ui::Form {
 public:
  explicit TfrmWarning(ui::Form* owner);
  ~TfrmWarning() override;

  void SetAnswer(bool* value) { answer = value; }

  bool* answer = nullptr;

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::Label Label2{this, "Label2"};
  ui::Label Label3{this, "Label3"};
  ui::BitmapButton cmdOK{this, "cmdOK"};
  ui::BitmapButton cmdCancel{this, "cmdCancel"};

  void FormShow(ui::Component* sender);
  void cmdOKClick(ui::Component* sender);
  void cmdCancelClick(ui::Component* sender);
};

// The drive already has this firmware or a newer one: continue anyway?
// Enter presses Yes, Escape No. After its language step the window fits its
// width to the message and keeps the two buttons centred.
class TShowMsg : public ui::Form {
 public:
  explicit TShowMsg(ui::Form* owner);
  ~TShowMsg() override;

  void SetAnswer(bool* value) { answer = value; }
  // Option-1 language and the package's edition code.
  void ApplyLanguage(int language, int editionCode);

  // Unattended display: hides both buttons and returns the caption the
  // main window's close timer must look for (after the language step this
  // is "Warning" in every language and edition). The caller presets the
  // answer.
  std::string makeUnattended();

  bool* answer = nullptr;

  ui::Picture Image1{this, "Image1"};
  ui::Label lblShowMsg{this, "lblShowMsg"};
  ui::BitmapButton cmdYes{this, "cmdYes"};
  ui::BitmapButton cmdNo{this, "cmdNo"};

  void FormShow(ui::Component* sender);
  void FormClose(ui::Component* sender, ui::CloseAction& action);
  void cmdYesClick(ui::Component* sender);
  void cmdNoClick(ui::Component* sender);

 private:
  void fitWidth();
};

// A disc is in the drive: eject it? Enter presses OK; Escape does nothing
// (there is no cancel button). The caller presets the bool to true, so
// closing the window counts as OK.
class TEjectDisc : public ui::Form {
 public:
  explicit TEjectDisc(ui::Form* owner);
  ~TEjectDisc() override;

  void SetAnswer(bool* value) { answer = value; }
  // Traditional Chinese takes the owner's caption.
  void ApplyLanguage(int language);

  bool* answer = nullptr;
  ui::Form* ownerForm = nullptr;

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::Label Label2{this, "Label2"};
  ui::Button cmdOK{this, "cmdOK"};
  ui::Button cmdCancel{this, "cmdCancel"};

  void FormShow(ui::Component* sender);
  void cmdOKClick(ui::Component* sender);
  void cmdCancelClick(ui::Component* sender);
};

}  // namespace zeffra
