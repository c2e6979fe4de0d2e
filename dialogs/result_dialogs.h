// The windows that report an outcome or offer a restart. They give no
// answer: they inform, or restart the machine themselves (OSInfo::Reboot on
// a temporary OSInfo, result ignored: a refused restart closes the window as
// an accepted one does and the caller goes on).
//
//   auto dlg = ui::newForm<TReboot>(this);
//   dlg->ApplyLanguage(options.value(1));
//   if (unattended) { closeCaption = dlg->makeUnattended(); tmrCloseMsg.enabled = true; }
//   dlg->showModal();
//   dlg.reset();
//
// TShortMsg is shown without blocking (show(), one round of messages so it
// paints, the slow work, then destruction).
#pragma once

#include <string>

#include "ui/form.h"

namespace zeffra {

// "Reboot Warning": the computer needs a restart, "Later" or "Now".
// Centred on its owner; no title-bar buttons; Enter presses Now.
class TReboot : public ui::Form {
 public:
  explicit TReboot(ui::Form* owner);
  ~TReboot() override;

  // Option-1 language: 1 Traditional Chinese, 2 Japanese, else English.
  void ApplyLanguage(int language);

  // Unattended display: hides both buttons and returns the caption the
  // main window's close timer must look for - the window's own caption
  // after the language step ("Reboot Warning", "重新啟動警告" or
  // "再起動警告"). A window without buttons and title-bar buttons closes in
  // no other way, so the timer must be given this caption, not the English
  // one.
  std::string makeUnattended();

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::Label Label2{this, "Label2"};
  ui::BitmapButton cmdRebootLater{this, "cmdRebootLater"};
  ui::BitmapButton cmdRebootNow{this, "cmdRebootNow"};

  void FormShow(ui::Component* sender);
  void cmdRebootLaterClick(ui::Component* sender);
  void cmdRebootNowClick(ui::Component* sender);
};

// "Reboot Warning" of editions 1 and 9: the update succeeded, restart to
// finish. Always on top; its only way out is its button.
class TRebootPelcor : public ui::Form {
 public:
  explicit TRebootPelcor(ui::Form* owner);
  ~TRebootPelcor() override;

  void ApplyLanguage(int language);

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::Label Label2{this, "Label2"};
  ui::BitmapButton cmdRebootPelcorNow{this, "cmdRebootPelcorNow"};

  void FormShow(ui::Component* sender);
  void cmdRebootPelcorNowClick(ui::Component* sender);
};

// "Restart Warning" of editions 3 and 5: restart now? English only.
class TfrmRestart : public ui::Form {
 public:
  explicit TfrmRestart(ui::Form* owner);
  ~TfrmRestart() override;

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::BitmapButton cmdRebootLater{this, "cmdRebootLater"};
  ui::BitmapButton cmdRebootNow{this, "cmdRebootNow"};

  void FormShow(ui::Component* sender);
  void cmdRebootLaterClick(ui::Component* sender);
  void cmdRebootNowClick(ui::Component* sender);
};

// "This DVD drive does not need update." (edition 1).
class TMostUpdate : public ui::Form {
 public:
  explicit TMostUpdate(ui::Form* owner);
  ~TMostUpdate() override;

  // Traditional Chinese takes the owner's caption.
  void ApplyLanguage(int language);

  ui::Form* ownerForm = nullptr;

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::Button cmdOK{this, "cmdOK"};

  void FormShow(ui::Component* sender);
  void cmdOKClick(ui::Component* sender);
};

// "No supported drive detected." (editions 1 and 9).
class TNoProperDrive : public ui::Form {
 public:
  explicit TNoProperDrive(ui::Form* owner);
  ~TNoProperDrive() override;

  void ApplyLanguage(int language);

  // Unattended display: returns the caption the main window's close timer
  // must look for - the window's own caption after the language step
  // ("Firmware Updater", the owner's caption in Traditional Chinese,
  // "ファームウェア　アップデータ" in Japanese). The OK button stays: it only
  // closes the window, as the timer does.
  std::string makeUnattended();

  ui::Form* ownerForm = nullptr;

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::Button cmdOK{this, "cmdOK"};

  void FormShow(ui::Component* sender);
  void cmdOKClick(ui::Component* sender);
};

// The user lacks administrator rights.
class TInvalidUser : public ui::Form {
 public:
  explicit TInvalidUser(ui::Form* owner);
  ~TInvalidUser() override;

  void ApplyLanguage(int language);

  // Unattended display: as TNoProperDrive::makeUnattended().
  std::string makeUnattended();

  ui::Form* ownerForm = nullptr;

  ui::Picture Image1{this, "Image1"};
  ui::Label Label1{this, "Label1"};
  ui::Label Label2{this, "Label2"};
  ui::Button cmdOK{this, "cmdOK"};

  void FormShow(ui::Component* sender);
  void cmdOKClick(ui::Component* sender);
};

// "Please wait..." while the serial engine's service starts and the ports
// are scanned. English only; always on top; no buttons.
class TShortMsg : public ui::Form {
 public:
  explicit TShortMsg(ui::Form* owner);
  ~TShortMsg() override;

  ui::Label Label1{this, "Label1"};

  void FormShow(ui::Component* sender);
};

}  // namespace zeffra
