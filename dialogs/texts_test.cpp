/*
 * Checks the language step end to end. Each localized dialog is built by localized() with an owner
 * whose caption is kMainCaption, then compared field by field with languageCases(), which gives
 * the caption and the text, visibility and font of chosen controls per dialog and language.
 * Further tests cover the option-value mapping, that out-of-range values reproduce the English
 * state exactly, that every table row names a real control, and that the caption stays when there
 * is no owner.
 */
#include "dialogs/texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dialogs/confirm_dialogs.h"
#include "dialogs/result_dialogs.h"
#include "dialogs/test_support.h"
#include "ui/window_state.h"

namespace zeffra {
namespace {

using testing::DialogScene;
using testing::kMainCaption;

// A localized dialog made with `owner` and taken through its language step
// (the question of TShowMsg for `edition`).
std::unique_ptr<ui::Form> localized(LocalizedDialog dialog, ui::Form* owner, int language, int edition = 0) {
  // One branch per LocalizedDialog value; only TShowMsg also takes the edition, passed on
  // unchanged and 0 unless given.
  switch (dialog) {
    case LocalizedDialog::TUpdateCfm: {
      auto d = std::make_unique<TUpdateCfm>(owner);
      d->ApplyLanguage(language);
      return d;
    }
    case LocalizedDialog::TShowMsg: {
      auto d = std::make_unique<TShowMsg>(owner);
      d->ApplyLanguage(language, edition);
      return d;
    }
    case LocalizedDialog::TEjectDisc: {
      auto d = std::make_unique<TEjectDisc>(owner);
      d->ApplyLanguage(language);
      return d;
    }
    case LocalizedDialog::TReboot: {
      auto d = std::make_unique<TReboot>(owner);
      d->ApplyLanguage(language);
      return d;
    }
    case LocalizedDialog::TRebootPelcor: {
      auto d = std::make_unique<TRebootPelcor>(owner);
      d->ApplyLanguage(language);
      return d;
    }
    case LocalizedDialog::TMostUpdate: {
      auto d = std::make_unique<TMostUpdate>(owner);
      d->ApplyLanguage(language);
      return d;
    }
    case LocalizedDialog::TNoProperDrive: {
      auto d = std::make_unique<TNoProperDrive>(owner);
      d->ApplyLanguage(language);
      return d;
    }
    case LocalizedDialog::TInvalidUser: {
      auto d = std::make_unique<TInvalidUser>(owner);
      d->ApplyLanguage(language);
      return d;
    }
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

// The font fields a case expects. Height is in pixels and negative, as the form library stores it,
// and -11 is the design height. Character set and colour default to the default charset and black.
struct FontExpect {
  std::string name;
  int height = -11;
  bool bold = false;
  bool underline = false;
  int charset = ui::kDefaultCharset;
  ui::Color color = ui::clBlack;
};

// Design fonts: labels are black or navy and buttons use the window-text colour, each plain, bold
// or bold underlined.
const FontExpect kTahoma{"Tahoma", -11};
const FontExpect kTahomaBold{"Tahoma", -11, true};
const FontExpect kTahomaBoldUnderlined{"Tahoma", -11, true, true};
const FontExpect kTahomaNavy{"Tahoma", -11, false, false, ui::kDefaultCharset, ui::clNavy};
const FontExpect kTahomaBoldNavy{"Tahoma", -11, true, false, ui::kDefaultCharset, ui::clNavy};
const FontExpect kButtonTahoma{"Tahoma", -11, false, false, ui::kDefaultCharset, ui::clWindowText};
const FontExpect kButtonTahomaBold{"Tahoma", -11, true, false, ui::kDefaultCharset, ui::clWindowText};

// "MS Gothic" at a size in points (8 is 11 pixels, 9 is 12, 10 is 13), no
// style, Shift-JIS; the colour stays the design colour.
FontExpect gothic(int points, ui::Color color = ui::clBlack) {
  // Only 8 and 9 points map exactly; any other size, 10 included, gives 13 pixels. So gothic(9)
  // expects a height of -12.
  const int pixels = points == 8 ? 11 : points == 9 ? 12 : 13;
  return {"MS Gothic", -pixels, false, false, ui::kShiftJisCharset, color};
}
// Under the Japanese font, buttons keep their window-text colour.
FontExpect gothicButton(int points) { return gothic(points, ui::clWindowText); }

// The expected state of one control. Visible defaults to true because the step makes every control
// it sets visible.
struct ControlExpect {
  std::string control;
  std::string text;
  FontExpect font;
  bool visible = true;
};

struct LanguageCase {
  LocalizedDialog dialog;
  int language;
  std::string caption;
  std::vector<ControlExpect> controls;
};

// The escape writes the wide space that kUpdaterCaptionJapanese holds, so the two strings compare
// equal.
const std::string kJapaneseUpdaterCaption = "ファームウェア\u3000アップデータ";

// Built once on the first call and returned by reference.
const std::vector<LanguageCase>& languageCases() {
  // Controls without a table row keep their design font in every language, for example Label8,
  // lblOldFW and lblNewFW. English cases of the owner-captioned dialogs expect design texts such
  // as "Under insert disk", because their tables keep them. Japanese rows with a size switch to 9
  // or 10 points and lose bold. TShowMsg's Japanese rows have no size, so they stay at -11 pixels.
  // TInvalidUser in Traditional Chinese expects Label2 hidden but still holding its English text.
  static const std::vector<LanguageCase> cases = {
      // ---- TUpdateCfm
      {LocalizedDialog::TUpdateCfm, 0, "Update Confirm ...",
       {{"Label1", "Do not open the drive while the update is running.\nClick the Update button to start the Update.",
         kTahomaBold},
        {"Label2", "FW Information", kTahomaBoldUnderlined},
        {"Label3", "Current", kTahomaBold},
        {"Label4", "After Updating", kTahomaBold},
        {"Label5", "Version", kTahomaBold},
        {"Label8", "-->", kTahomaBoldNavy},
        {"lblOldFW", "XXXX", kTahomaBoldNavy},
        {"cmdOK", "Update", kButtonTahomaBold},
        {"cmdCancel", "Cancel", kButtonTahomaBold}}},
      {LocalizedDialog::TUpdateCfm, 1, "更新確認 ...",
       {{"Label1", "您按了更新的按鈕以後 , 您所選擇的光碟機托盤會退出 , 然後這個程式將更新韌體", kTahomaBold},
        {"Label2", "韌體資訊", kTahomaBoldUnderlined},
        {"Label3", "目前", kTahomaBold},
        {"Label4", "更新後", kTahomaBold},
        {"Label5", "版本", kTahomaBold},
        {"Label8", "-->", kTahomaBoldNavy},
        {"cmdOK", "更新", kButtonTahomaBold},
        {"cmdCancel", "取消", kButtonTahomaBold}}},
      {LocalizedDialog::TUpdateCfm, 2, "ファームウェアの確認",
       {{"Label1",
         "ファームウェアのアップデートを行います。\n[アップデート]ボタンをクリックすると、対象ドライブがイジェクトされ"
         "アップデートが開始されます。",
         gothic(9)},
        {"Label2", "ファームウェアの確認", gothic(9)},
        {"Label3", "現在", gothic(9)},
        {"Label4", "アップデート", gothic(9)},
        {"Label5", "Version", gothic(9)},
        {"Label8", "-->", kTahomaBoldNavy},
        {"lblNewFW", "XXXX", kTahomaBoldNavy},
        {"cmdOK", "アップデート", gothicButton(8)},
        {"cmdCancel", "キャンセル", gothicButton(8)}}},

      // ---- TShowMsg (edition 0)
      {LocalizedDialog::TShowMsg, 0, "Warning",
       {{"lblShowMsg", "Your drive's Firmware is already the most updated !\nDo you wish to continue ?", kTahoma},
        {"cmdYes", "&Yes", kButtonTahoma},
        {"cmdNo", "&No", kButtonTahoma}}},
      {LocalizedDialog::TShowMsg, 1, "Warning",
       {{"lblShowMsg", "您的光碟機韌體已經是最新版本 !\n您確定要繼續嗎 ?", kTahoma},
        {"cmdYes", "確定", kButtonTahoma},
        {"cmdNo", "取消", kButtonTahoma}}},
      // Japanese: name and character set only; the size stays.
      {LocalizedDialog::TShowMsg, 2, "Warning",
       {{"lblShowMsg", "お客様のドライブのファームウェアはすでに最新バージョンになっています。 \n継続しますか？",
         {"MS Gothic", -11, false, false, ui::kShiftJisCharset}},
        {"cmdYes", "はい", {"MS Gothic", -11, false, false, ui::kShiftJisCharset, ui::clWindowText}},
        {"cmdNo", "いいえ", {"MS Gothic", -11, false, false, ui::kShiftJisCharset, ui::clWindowText}}}},

      // ---- TEjectDisc
      {LocalizedDialog::TEjectDisc, 0, "Firmware Updater",
       {{"Label1", "Under insert disk", kTahomaBold},
        {"Label2", "Please click \"OK\" button and eject the disk.", kTahomaBold},
        {"cmdOK", "OK", kButtonTahoma},
        {"cmdCancel", "Cancel", kButtonTahoma}}},
      {LocalizedDialog::TEjectDisc, 1, kMainCaption,
       {{"Label1", "光碟機內有碟片 !", kTahomaBold},
        {"Label2", "請按下 OK 按鍵退出光碟片", kTahomaBold},
        {"cmdOK", "確定", kButtonTahoma},
        {"cmdCancel", "取消", kButtonTahoma}}},
      {LocalizedDialog::TEjectDisc, 2, kJapaneseUpdaterCaption,
       {{"Label1", "ディスクが挿入されています。", gothic(9)},
        {"Label2", "「OK」をクリックしてディスクを取り出してください。", gothic(9)},
        {"cmdOK", "OK", gothicButton(10)},
        {"cmdCancel", "キャンセル", gothicButton(9)}}},

      // ---- TReboot
      {LocalizedDialog::TReboot, 0, "Reboot Warning",
       {{"Label1", "Your computer needs to be rebooted.", kTahomaBoldNavy},
        {"Label2", "A reboot is necessary, and that all data should be saved.", kTahomaNavy},
        {"cmdRebootLater", "Later", kButtonTahomaBold},
        {"cmdRebootNow", "Now", kButtonTahomaBold}}},
      {LocalizedDialog::TReboot, 1, "重新啟動警告",
       {{"Label1", "您的電腦必須重新啟動 !", kTahomaBoldNavy},
        {"Label2", "      您需要重新啟動電腦,請先儲存目前所有的資料!", kTahomaNavy},
        {"cmdRebootLater", "稍後", kButtonTahomaBold},
        {"cmdRebootNow", "立即", kButtonTahomaBold}}},
      {LocalizedDialog::TReboot, 2, "再起動警告",
       {{"Label1", "システムを再起動する必要があります。 !", gothic(9, ui::clNavy)},
        {"Label2", "再起動前にデータを保存してください。", gothic(9, ui::clNavy)},
        {"cmdRebootLater", "あとで", gothicButton(8)},
        {"cmdRebootNow", "いま", gothicButton(8)}}},

      // ---- TRebootPelcor
      {LocalizedDialog::TRebootPelcor, 0, "Reboot Warning",
       {{"Label1", "The firmware has been successfully updated.", kTahomaBold},
        {"Label2", "Please restart your computer to complete the installation.", kTahomaBold},
        {"cmdRebootPelcorNow", "Reboot", kButtonTahomaBold}}},
      {LocalizedDialog::TRebootPelcor, 1, "重新啟動警告",
       {{"Label1", "韌體更新已經完全成功 !", kTahomaBold},
        {"Label2", "新的韌體在重新啟動之後才能正常運作.\n請關閉視窗作業系統並重新啟動.", kTahomaBold},
        {"cmdRebootPelcorNow", "重新啟動", kButtonTahomaBold}}},
      {LocalizedDialog::TRebootPelcor, 2, "再起動警告",
       {{"Label1", "ファームウェアのアップデートは、正常に終了しました。", gothic(9)},
        {"Label2",
         "更新された内容は、コンピュータの再起動後有効になります。\nWindowsを終了し、コンピュータを再起動してください。",
         gothic(9)},
        {"cmdRebootPelcorNow", "再起動", gothicButton(8)}}},

      // ---- TMostUpdate
      {LocalizedDialog::TMostUpdate, 0, "Firmware Updater",
       {{"Label1", "This DVD drive does not need update.", kTahomaBold}, {"cmdOK", "OK", kButtonTahoma}}},
      {LocalizedDialog::TMostUpdate, 1, kMainCaption,
       {{"Label1", "您的光碟機韌體已經是最新版本 !", kTahomaBold}, {"cmdOK", "確定", kButtonTahoma}}},
      {LocalizedDialog::TMostUpdate, 2, kJapaneseUpdaterCaption,
       {{"Label1", "DVDドライブのファームウェアは書き換え不要です。", gothic(9)}, {"cmdOK", "OK", gothicButton(10)}}},

      // ---- TNoProperDrive
      {LocalizedDialog::TNoProperDrive, 0, "Firmware Updater",
       {{"Label1", "No supported drive detected.", kTahomaBold}, {"cmdOK", "OK", kButtonTahoma}}},
      {LocalizedDialog::TNoProperDrive, 1, kMainCaption,
       {{"Label1", "您所使用的光碟機並不適用於這個韌體更新程式 !", kTahomaBold}, {"cmdOK", "確定", kButtonTahoma}}},
      {LocalizedDialog::TNoProperDrive, 2, kJapaneseUpdaterCaption,
       {{"Label1", "このプログラムに対応したDVDドライプが見つかりません。", gothic(9)},
        {"cmdOK", "OK", gothicButton(10)}}},

      // ---- TInvalidUser
      {LocalizedDialog::TInvalidUser, 0, "Firmware Updater",
       {{"Label1", "Logined by non-permission user .", kTahomaBold},
        {"Label2", "Please login again by administrator user.", kTahomaBold},
        {"cmdOK", "OK", kButtonTahoma}}},
      {LocalizedDialog::TInvalidUser, 1, kMainCaption,
       {{"Label1", "存取遭拒 ! 您必須具有管理者權限才能更新光碟機韌體 !", kTahomaBold},
        {"Label2", "Please login again by administrator user.", kTahomaBold, false},
        {"cmdOK", "確定", kButtonTahoma}}},
      {LocalizedDialog::TInvalidUser, 2, kJapaneseUpdaterCaption,
       {{"Label1", "制限ユーザーでログインしています。", gothic(9)},
        {"Label2", "このプログラムは管理者ユーザーでログインして\n実行してください。", gothic(9)},
        {"cmdOK", "OK", gothicButton(10)}}},
  };
  return cases;
}

TEST(DialogLanguage, OptionValues) {
  EXPECT_EQ(dialogLanguage(1), DialogLanguage::TraditionalChinese);
  EXPECT_EQ(dialogLanguage(2), DialogLanguage::Japanese);
  // Zero, values above 2, negative values and large values all map to English.
  for (int value : {0, 3, 9, -1, 128}) EXPECT_EQ(dialogLanguage(value), DialogLanguage::English) << value;
}

// One scene owns the main window for every case. Each form is built afresh with that window as
// owner, so the Traditional Chinese captions of the owner-captioned dialogs equal kMainCaption.
TEST(DialogLanguage, CaptionsTextsFontsAndVisibility) {
  DialogScene scene;
  for (const LanguageCase& c : languageCases()) {
    const std::string where =
        std::string(dialogTexts(c.dialog).className) + " in " + std::string(languageName(dialogLanguage(c.language)));
    auto form = localized(c.dialog, &scene.main, c.language);
    EXPECT_EQ(form->caption.str(), c.caption) << where;
    for (const ControlExpect& e : c.controls) {
      ui::Control* control = form->find(e.control);
      // ASSERT ends the test at once instead of reading through a null control.
      ASSERT_NE(control, nullptr) << where << ": " << e.control;
      const std::string at = where + ": " + e.control;
      EXPECT_EQ(control->caption.str(), e.text) << at;
      EXPECT_EQ(control->visible, e.visible) << at;
      EXPECT_EQ(control->font.name, e.font.name) << at;
      EXPECT_EQ(control->font.height, e.font.height) << at;
      EXPECT_EQ(control->font.style.bold, e.font.bold) << at;
      EXPECT_EQ(control->font.style.underline, e.font.underline) << at;
      EXPECT_EQ(control->font.charset, e.font.charset) << at;
      // Colour is compared too, so the Japanese font change must keep the design colour, such as
      // navy in TReboot.
      EXPECT_EQ(control->font.color, e.font.color) << at;
    }
  }
}

// Languages other than 1 and 2 show exactly what language 0 shows.
TEST(DialogLanguage, AnyOtherValueIsEnglish) {
  DialogScene scene;
  for (const DialogTexts& texts : allDialogTexts()) {
    // captureState takes the whole window state, so any property the step set differently for an
    // out-of-range value shows up as a difference.
    const auto english = ui::captureState(*localized(texts.dialog, &scene.main, 0));
    for (int value : {3, 7, -1}) {
      EXPECT_EQ(ui::captureState(*localized(texts.dialog, &scene.main, value)), english)
          << texts.className << " with language " << value;
    }
  }
}

// Every row of every table names a control its dialog has, so no text is
// silently lost.
TEST(DialogLanguage, TablesNameExistingControls) {
  DialogScene scene;
  for (const DialogTexts& texts : allDialogTexts()) {
    for (int value : {0, 1, 2}) {
      // The form is first localized in English, then each language's step is applied on top of it.
      // The result is false if any control row with a non-Keep step names an absent control. Keep
      // rows skip the lookup, so English rows that keep the design are not checked here.
      auto form = localized(texts.dialog, &scene.main, 0);
      EXPECT_TRUE(applyDialogTexts(*form, texts, dialogLanguage(value), &scene.main))
          << texts.className << " in language " << value;
    }
  }
}

// Without an owner the owner-captioned dialogs keep the caption they have.
TEST(DialogLanguage, ChineseCaptionWithoutOwnerStays) {
  DialogScene scene;
  // With a null owner, the OwnerCaption row has nothing to copy and the design caption stays,
  // while the control rows of the same step still apply.
  TEjectDisc eject(nullptr);
  eject.ApplyLanguage(1);
  EXPECT_EQ(eject.caption.str(), "Firmware Updater");
  EXPECT_EQ(eject.Label1.caption.str(), "光碟機內有碟片 !");
}

}  // namespace
}  // namespace zeffra
