#include "app/main_window.h"

#include "app/command_line.h"
#include "app/startup_rules.h"
#include "platform/platform.h"

namespace zeffra {
namespace {

TZeffraMain* gMainWindow = nullptr;

ui::Font font(const char* name, int height, ui::Color color, bool bold = false) {
  ui::Font f;
  f.name = name;
  f.height = height;
  f.color = color;
  f.style.bold = bold;
  return f;
}

struct WindowTexts {
  const char* label1;
  const char* updateMsg;
  const char* to;
  const char* msg;
  const char* update;
  const char* close;
};

WindowTexts windowTexts(Language language, int edition) {
  switch (language) {
    case Language::TraditionalChinese:
      return {"請選擇您要更新的光碟機", "光碟機韌體將被更新 , 從", "到", "狀態訊息", "更新", "關閉"};
    case Language::Japanese:
      return {"対象ドライブを選択して下さい。", "ファームウェアをアップデートします。", "->", "メッセージ",
              "アップデート", "クローズ"};
    default:
      return {"Please select target drive", "it will be updated from", "To", "Message",
              edition == 3 || edition == 5 ? "Start" : "Update", "Close"};
  }
}

}  // namespace

TZeffraMain* mainWindow() { return gMainWindow; }

TZeffraMain::TZeffraMain(PackageDescriptor ownPackage, std::vector<std::string> arguments)
    : Form(nullptr, "TZeffraMain"), package(ownPackage) {
  gMainWindow = this;
  layOut();
  construct(arguments);
}

TZeffraMain::~TZeffraMain() {
  if (gMainWindow == this) gMainWindow = nullptr;
}

void TZeffraMain::layOut() {
  setClientSize(494, 140);
  borderStyle = ui::BorderStyle::Single;
  borderIcons = {true, false, false, false};
  formStyle = ui::FormStyle::StayOnTop;
  position = ui::FormPosition::ScreenCenter;
  color = ui::clBtnFace;
  font = ui::Font{};
  font.name = "MS Sans Serif";
  font.height = -11;

  Label1.setBounds(12, 4, 128, 14);
  Label1.caption = "Please select target drive :";
  Label1.font = ::zeffra::font("Arial", -11, ui::clBlack);
  cboDrives.setBounds(8, 24, 374, 24);
  cboDrives.font = ::zeffra::font("Courier New", -13, ui::clWindowText);
  cboDrives.itemHeight = 16;
  cboDrives.style = ui::ComboStyle::DropDownList;
  cmdUpdate.setBounds(386, 24, 106, 25);
  cmdUpdate.caption = "&Update";
  cmdUpdate.font = ::zeffra::font("Tahoma", -11, ui::clBtnText, true);
  cmdUpdate.modalResult = ui::ModalResult::Ok;
  cmdUpdate.numGlyphs = 2;
  cmdClose.setBounds(386, 52, 106, 25);
  cmdClose.setKind(ui::ButtonKind::Close);
  cmdClose.font = ::zeffra::font("Tahoma", -11, ui::clBtnText, true);
  cmdClose.onClick = ui::handler(this, &TZeffraMain::cmdCloseClick);
  lblUpdateMsg.setBounds(11, 56, 104, 14);
  lblUpdateMsg.font = ::zeffra::font("Arial", -11, ui::clBlack);
  lblOldFW.setBounds(187, 56, 28, 13);
  lblOldFW.caption = "XXXX";
  lblOldFW.font = ::zeffra::font("Tahoma", -11, ui::clNavy, true);
  lblTo.setBounds(230, 56, 9, 14);
  lblTo.caption = "to";
  lblTo.font = ::zeffra::font("Arial", -11, ui::clBlack);
  lblNewFW.setBounds(252, 56, 28, 13);
  lblNewFW.caption = "XXXX";
  lblNewFW.font = ::zeffra::font("Tahoma", -11, ui::clNavy, true);
  Bevel1.setBounds(8, 84, 484, 49);
  Bevel1.shape = ui::BevelShape::Frame;
  lblMsg.setBounds(16, 92, 50, 13);
  lblMsg.caption = "Message";
  lblMsg.font = ::zeffra::font("Tahoma", -11, ui::clNavy, true);
  pbar.setBounds(16, 112, 429, 13);
  pbar.min = 0;
  pbar.max = 100;
  pbar.smooth = true;
  lblPercent.setBounds(448, 112, 34, 13);
  lblPercent.caption = "100%";
  lblPercent.font = ::zeffra::font("Tahoma", -11, ui::clNavy, true);
  tmr.enabled = false;
  tmr.interval = 100;
  tmrCloseMsg.enabled = false;
  tmrCloseMsg.interval = 2000;
  tmrCloseMsg.onTimer = ui::handler(this, &TZeffraMain::tmrCloseMsgTimer);
}

void TZeffraMain::construct(const std::vector<std::string>& arguments) {
  // Match rows hold at most 7 characters of each revision.
  package.normaliseRows();
  caption = package.windowCaption();

  if (const auto error = options.decode(package)) {
    // The package is unusable: say which position is at fault and end with
    // a code installers see as a failure.
    exitCode = kExitInvalidPackage;
    ui::application()->messageBox(error->message(), "Error", ui::kMbOk | ui::kMbIconError | ui::kMbTopMost);
    stop();
    return;
  }
  tmrCloseMsg.interval = options.closeMessageMilliseconds();
  exitCode = initialExitCode(options.edition());

  if (options.isSet(19) && batteryRefuses(platform::facts().powerStatus())) {
    // The command line is not read yet: this box is shown even in silent mode.
    armCloseTimer("Warning");
    ui::application()->messageDialog(batteryText(options.language()), ui::MessageDialogType::Warning);
    stop();
    return;
  }

  setWindowTexts();

  const auto commandLine = readCommandLine(arguments, options, package, [this] {
    ui::application()->messageBox(kHelpText, "Help", ui::kMbOk | ui::kMbIconInformation | ui::kMbTopMost);
  });
  // A termination the command line asked for leaves the rest of the start-up
  // without effect.
  if (commandLine.terminate) {
    stop();
    return;
  }
  if (options.silent) options.applySilentSwitch();

  if (!package.carriesFirmware(options.imageCount())) {
    armCloseTimer("Error");
    if (boxAllowed()) {
      ui::application()->messageDialog(noFirmwareText(options.language()), ui::MessageDialogType::Error);
    }
    stop();
    return;
  }

  // Progress display at rest.
  lblMsg.caption = "";
  lblPercent.caption = "0 %";
  pbar.position = 0;
  updatedOnce = false;
  updating = false;
}

void TZeffraMain::setWindowTexts() {
  const auto texts = windowTexts(options.language(), options.edition());
  Label1.caption = texts.label1;
  lblUpdateMsg.caption = texts.updateMsg;
  lblTo.caption = texts.to;
  lblMsg.caption = texts.msg;
  cmdUpdate.caption = texts.update;
  cmdClose.caption = texts.close;
  if (options.language() == Language::Japanese) {
    for (ui::Control* c : std::initializer_list<ui::Control*>{&Label1, &lblUpdateMsg, &lblTo, &lblMsg, &cmdUpdate,
                                                               &cmdClose}) {
      c->font.name = "MS Gothic";
      c->font.charset = ui::kShiftJisCharset;
    }
    lblMsg.font.style.bold = false;
    cmdUpdate.font.style.bold = false;
    cmdClose.font.style.bold = false;
    cmdUpdate.font.setSize(8);
    cmdClose.font.setSize(8);
  }
}

bool TZeffraMain::boxAllowed() const { return !options.silent || options.isSet(27); }

void TZeffraMain::armCloseTimer(const std::string& boxCaption) {
  if (!options.isSet(25)) return;
  closeCaption = boxCaption;
  tmrCloseMsg.enabled = true;
}

void TZeffraMain::stop() {
  stopped_ = true;
  ui::application()->terminate();
}

void TZeffraMain::cmdCloseClick(ui::Component*) { ui::application()->terminate(); }

void TZeffraMain::tmrCloseMsgTimer(ui::Component*) {
  tmrCloseMsg.enabled = false;
  auto* app = ui::application();
  if (const auto window = app->findWindow(closeCaption)) app->closeWindow(window);
}

}  // namespace zeffra
