/*
 * Holds one row table per localized dialog and the language step that applies a table to a form.
 * dialogLanguage turns the option-1 integer into a DialogLanguage, which indexes the three texts
 * of each row. dialogTexts picks a table by LocalizedDialog value, so kTables lists the dialogs in
 * that enum's order. applyDialogTexts acts only on rows whose step in the chosen language is not
 * Keep, and in Japanese it changes the font before the text.
 */
#include "dialogs/texts.h"

#include <algorithm>

namespace zeffra {

namespace {

// Shorthand for a row entry that sets the element to text; the view refers to a string literal, so
// the table owns no storage.
constexpr LocalizedText set(std::string_view text) { return {TextStep::Set, text}; }
// Value-initialized: step Keep with an empty text, the entry for an element left as designed.
constexpr LocalizedText kKeep{};
// Here, as in kHide, the step alone carries the meaning; the empty text is never read.
constexpr LocalizedText kOwnerCaption{TextStep::OwnerCaption, {}};
constexpr LocalizedText kHide{TextStep::Hide, {}};

// Rows: element, {English, Traditional Chinese, Japanese}, Japanese size.

const TextRow kUpdateCfmRows[] = {
    {kCaptionElement, {set("Update Confirm ..."), set("更新確認 ..."), set("ファームウェアの確認")}},
    {"Label1",
     {set("Do not open the drive while the update is running.\nClick the Update button to start the Update."),
      set("您按了更新的按鈕以後 , 您所選擇的光碟機托盤會退出 , 然後這個程式將更新韌體"),
      set("ファームウェアのアップデートを行います。\n"
          "[アップデート]ボタンをクリックすると、対象ドライブがイジェクトされアップデートが開始されます。")},
     9},
    {"Label2", {set("FW Information"), set("韌體資訊"), set("ファームウェアの確認")}, 9},
    {"Label3", {set("Current"), set("目前"), set("現在")}, 9},
    {"Label4", {set("After Updating"), set("更新後"), set("アップデート")}, 9},
    {"Label5", {set("Version"), set("版本"), set("Version")}, 9},
    {"cmdOK", {set("Update"), set("更新"), set("アップデート")}, 8},
    {"cmdCancel", {set("Cancel"), set("取消"), set("キャンセル")}, 8},
};

// Japanese keeps the design size here: name and character set change only.
const TextRow kShowMsgRows[] = {
    {kCaptionElement, {set("Warning"), set("Warning"), set("Warning")}},
    {"lblShowMsg",
     {set("Your drive's Firmware is already the most updated !\nDo you wish to continue ?"),
      set("您的光碟機韌體已經是最新版本 !\n您確定要繼續嗎 ?"),
      set("お客様のドライブのファームウェアはすでに最新バージョンになっています。 \n継続しますか？")},
     0},
    {"cmdYes", {set("&Yes"), set("確定"), set("はい")}, 0},
    {"cmdNo", {set("&No"), set("取消"), set("いいえ")}, 0},
};

// The four dialogs that name the program: English sets only the caption.
constexpr TextRow kUpdaterCaptionRow{kCaptionElement,
                                     {set(kUpdaterCaptionEnglish), kOwnerCaption, set(kUpdaterCaptionJapanese)}};

// English entries are kKeep, so in English these dialogs show their design texts and only the
// caption row acts.
const TextRow kEjectDiscRows[] = {
    kUpdaterCaptionRow,
    {"Label1", {kKeep, set("光碟機內有碟片 !"), set("ディスクが挿入されています。")}, 9},
    {"Label2", {kKeep, set("請按下 OK 按鍵退出光碟片"), set("「OK」をクリックしてディスクを取り出してください。")}, 9},
    {"cmdOK", {kKeep, set("確定"), set("OK")}, 10},
    {"cmdCancel", {kKeep, set("取消"), set("キャンセル")}, 9},
};

const TextRow kMostUpdateRows[] = {
    kUpdaterCaptionRow,
    {"Label1", {kKeep, set("您的光碟機韌體已經是最新版本 !"), set("DVDドライブのファームウェアは書き換え不要です。")}, 9},
    {"cmdOK", {kKeep, set("確定"), set("OK")}, 10},
};

const TextRow kNoProperDriveRows[] = {
    kUpdaterCaptionRow,
    {"Label1",
     {kKeep, set("您所使用的光碟機並不適用於這個韌體更新程式 !"), set("このプログラムに対応したDVDドライプが見つかりません。")},
     9},
    {"cmdOK", {kKeep, set("確定"), set("OK")}, 10},
};

// In Traditional Chinese, Label2 is hidden rather than given a text, so it keeps its English
// design text while invisible.
const TextRow kInvalidUserRows[] = {
    kUpdaterCaptionRow,
    {"Label1",
     {kKeep, set("存取遭拒 ! 您必須具有管理者權限才能更新光碟機韌體 !"), set("制限ユーザーでログインしています。")},
     9},
    // Traditional Chinese says it all in one line.
    {"Label2", {kKeep, kHide, set("このプログラムは管理者ユーザーでログインして\n実行してください。")}, 9},
    {"cmdOK", {kKeep, set("確定"), set("OK")}, 10},
};

const TextRow kRebootRows[] = {
    {kCaptionElement, {set("Reboot Warning"), set("重新啟動警告"), set("再起動警告")}},
    {"Label1",
     {set("Your computer needs to be rebooted."), set("您的電腦必須重新啟動 !"), set("システムを再起動する必要があります。 !")},
     9},
    // In Japanese the second line says "save your data before the restart",
    // short enough to fit the window beside the rest of the Japanese texts.
    {"Label2",
     {set("A reboot is necessary, and that all data should be saved."),
      set("      您需要重新啟動電腦,請先儲存目前所有的資料!"), set("再起動前にデータを保存してください。")},
     9},
    {"cmdRebootLater", {set("Later"), set("稍後"), set("あとで")}, 8},
    {"cmdRebootNow", {set("Now"), set("立即"), set("いま")}, 8},
};

const TextRow kRebootPelcorRows[] = {
    {kCaptionElement, {set("Reboot Warning"), set("重新啟動警告"), set("再起動警告")}},
    {"Label1",
     {set("The firmware has been successfully updated."), set("韌體更新已經完全成功 !"),
      set("ファームウェアのアップデートは、正常に終了しました。")},
     9},
    {"Label2",
     {set("Please restart your computer to complete the installation."),
      set("新的韌體在重新啟動之後才能正常運作.\n請關閉視窗作業系統並重新啟動."),
      set("更新された内容は、コンピュータの再起動後有効になります。\n"
          "Windowsを終了し、コンピュータを再起動してください。")},
     9},
    {"cmdRebootPelcorNow", {set("Reboot"), set("重新啟動"), set("再起動")}, 8},
};

// dialogTexts indexes this array by the enum's numeric value, so the order here must match
// LocalizedDialog; an entry out of order would hand one dialog another dialog's table.
const DialogTexts kTables[] = {
    {LocalizedDialog::TUpdateCfm, "TUpdateCfm", kUpdateCfmRows},
    {LocalizedDialog::TShowMsg, "TShowMsg", kShowMsgRows},
    {LocalizedDialog::TEjectDisc, "TEjectDisc", kEjectDiscRows},
    {LocalizedDialog::TReboot, "TReboot", kRebootRows},
    {LocalizedDialog::TRebootPelcor, "TRebootPelcor", kRebootPelcorRows},
    {LocalizedDialog::TMostUpdate, "TMostUpdate", kMostUpdateRows},
    {LocalizedDialog::TNoProperDrive, "TNoProperDrive", kNoProperDriveRows},
    {LocalizedDialog::TInvalidUser, "TInvalidUser", kInvalidUserRows},
};

// With size 0, only the name and character set change. Any positive size also clears the style and
// sets the point size; for example, 9 points is read back in the tests as a height of -12.
void applyJapaneseFont(ui::Font& font, int size) {
  font.name = std::string(kJapaneseFontName);
  font.charset = ui::kShiftJisCharset;
  if (size > 0) {
    font.style = {};
    font.setSize(size);
  }
}

}  // namespace

// Any value other than the two option constants, such as 0, 3 or -1, falls to English.
DialogLanguage dialogLanguage(int language) {
  switch (language) {
    case kLanguageTraditionalChinese:
      return DialogLanguage::TraditionalChinese;
    case kLanguageJapanese:
      return DialogLanguage::Japanese;
    default:
      return DialogLanguage::English;
  }
}

// Values outside the three enumerators also give "English".
std::string_view languageName(DialogLanguage language) {
  switch (language) {
    case DialogLanguage::TraditionalChinese:
      return "Traditional Chinese";
    case DialogLanguage::Japanese:
      return "Japanese";
    case DialogLanguage::English:
      break;
  }
  return "English";
}

// No search: the enum value is the array index.
const DialogTexts& dialogTexts(LocalizedDialog dialog) { return kTables[static_cast<std::size_t>(dialog)]; }

std::span<const DialogTexts> allDialogTexts() { return kTables; }

// Linear search by element name, so the first matching row wins. An element with no row gives Keep
// with an empty text, which cannot be told apart from a row that keeps it.
LocalizedText localizedText(LocalizedDialog dialog, std::string_view element, DialogLanguage language) {
  const auto rows = dialogTexts(dialog).rows;
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const TextRow& r) { return r.element == element; });
  return row == rows.end() ? LocalizedText{} : row->texts[static_cast<std::size_t>(language)];
}

// Walks the rows in table order. Caption rows act on the form itself and never count as missing; a
// control is looked up only when its step is not Keep. For example, TInvalidUser in Traditional
// Chinese copies the owner's caption, sets Label1 and cmdOK, and hides Label2.
bool applyDialogTexts(ui::Form& form, const DialogTexts& texts, DialogLanguage language, const ui::Form* owner) {
  bool allFound = true;
  for (const TextRow& row : texts.rows) {
    const LocalizedText& text = row.texts[static_cast<std::size_t>(language)];
    // Because this skip comes before the lookup, a Keep row that names an absent control does not
    // turn the result false.
    if (text.step == TextStep::Keep) continue;
    // An OwnerCaption step without an owner, and a Hide step on the caption row, both leave the
    // caption as it is.
    if (row.element == kCaptionElement) {
      if (text.step == TextStep::Set) {
        form.caption = text.text;
      } else if (text.step == TextStep::OwnerCaption && owner != nullptr) {
        form.caption = owner->caption;
      }
      continue;
    }
    ui::Control* control = form.find(row.element);
    // A missing control is reported but does not stop the walk; the rows after it are still
    // applied.
    if (control == nullptr) {
      allFound = false;
      continue;
    }
    if (text.step == TextStep::Hide) {
      control->visible = false;
      continue;
    }
    // A step with no meaning for a control, such as OwnerCaption, leaves the control untouched.
    if (text.step != TextStep::Set) continue;
    // The font first: a label that sizes itself measures the new text in it.
    if (language == DialogLanguage::Japanese) applyJapaneseFont(control->font, row.japaneseSize);
    // Set makes the control visible again, even if an earlier step had hidden it.
    control->visible = true;
    control->caption = text.text;
    // A label keeping its text ("Version", "OK") still takes the new font's size.
    control->adjustSize();
  }
  // True only when every control row with a non-Keep step found its control.
  return allFound;
}

}  // namespace zeffra
