// TMainOrvane: the OEM wizard that replaces the main window in edition 2.
// It does no drive work of its own: it mirrors the main window's drive list,
// revision labels and progress bar through a WizardHost, drives the main
// window's selection, update and close, registers the verification run for
// the next logon once the update succeeded, and, started with
// "/ORVANECHECK <index> <revision>", shows whether the drive now reports
// the expected revision. Its texts are English in every language.
#pragma once

#include "ui/controls.h"
#include "ui/form.h"
#include "wizard/wizard_host.h"
#include "wizard/wizard_tables.h"

#include <optional>
#include <string>
#include <vector>

namespace zeffra {

// The verification run's command line: exactly three arguments, the first
// "/ORVANECHECK" (exact, case-sensitive). The index is the main window's
// list position; an index that is not a whole decimal number in int range
// names no drive (-1), and the run then reports that it could not verify
// the update, as for an index beyond the list.
struct VerificationRun {
  int driveIndex = -1;
  std::string expectedRevision;  // trimmed of surrounding blanks
};
std::optional<VerificationRun> verificationRun(const std::vector<std::string>& arguments);

// The verdicts of a verification run.
enum class Verdict { Mismatch = 0, Match = 1, NoDrive = 2 };

class TMainOrvane : public ui::Form {
 public:
  // `arguments`: the program's command line without the program name.
  TMainOrvane(ui::Form* owner, wizard::WizardHost& host, std::vector<std::string> arguments);
  ~TMainOrvane() override;

  ui::Panel panLogo{this, "panLogo"};
  ui::Picture imgLogo1{&panLogo, "imgLogo1"};
  ui::Picture imgLogo2{&panLogo, "imgLogo2"};
  ui::Picture imgLogo3{&panLogo, "imgLogo3"};
  ui::Label lblMessage{this, "lblMessage"};
  ui::Label lblVersion{this, "lblVersion"};
  ui::ComboBox cboDrives{this, "cboDrives"};
  ui::Label lblOldFW{this, "lblOldFW"};
  ui::Label lblNewFW{this, "lblNewFW"};
  ui::ProgressBar pbar{this, "pbar"};
  ui::Memo memShowMsg{this, "memShowMsg"};
  ui::Picture imgRedx{this, "imgRedx"};
  ui::Picture imgCheck{this, "imgCheck"};
  ui::Button btnBack{this, "btnBack"};
  ui::Button btnNext{this, "btnNext"};
  ui::Button btnCancel{this, "btnCancel"};
  ui::Timer tmrT1{"tmrT1"};

  wizard::Page page = wizard::Page::None;
  int checkDriveIndex = -1;
  std::string expectedRevision;
  // The last verification run's verdict; none before one ran.
  std::optional<Verdict> verdict;

  void FormCreate(ui::Component* sender);
  void FormShow(ui::Component* sender);
  void FormClose(ui::Component* sender, ui::CloseAction& action);
  void FormDestroy(ui::Component* sender);
  void btnNextClick(ui::Component* sender);
  void btnBackClick(ui::Component* sender);
  void btnCancelClick(ui::Component* sender);
  void cboDrivesChange(ui::Component* sender);
  void tmrT1Timer(ui::Component* sender);

  // Writes the next-logon verification run (RunOnce "OrvaneFWUpdate").
  void RegisterRunOnce();

 private:
  void handle(wizard::Event event);
  void enterPage(wizard::Page next);
  void copyRevisionLabels();
  void verify();
  void showVerdict(Verdict v);

  wizard::WizardHost& host_;
  std::vector<std::string> arguments_;
};

}  // namespace zeffra
