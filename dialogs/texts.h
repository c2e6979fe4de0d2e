// The dialogs' texts in the three languages, and the language step that puts
// them in place.
//
// The language comes from option 1 of the package, as an integer: 1 is
// Traditional Chinese, 2 Japanese, every other value English. Each localized
// dialog has one table: per element (the window caption or a control by
// name) what the step does in each language - keep the element as designed,
// set a text, copy the owner window's caption, or hide the control - and the
// Japanese font size of the element. Texts are UTF-8.
//
// Font rule of the step: English and Traditional Chinese keep every design
// font. In Japanese every control the step sets gets "MS Gothic", no style,
// the Shift-JIS character set and the row's size in points; a row without a
// size (the "already up to date" question) changes only name and character
// set.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "ui/form.h"

namespace zeffra {

// Option 1 values.
inline constexpr int kLanguageTraditionalChinese = 1;
inline constexpr int kLanguageJapanese = 2;

enum class DialogLanguage { English = 0, TraditionalChinese = 1, Japanese = 2 };
inline constexpr std::size_t kDialogLanguageCount = 3;

// The language of an option-1 value: 1 and 2 as above, anything else English.
DialogLanguage dialogLanguage(int language);
std::string_view languageName(DialogLanguage language);

inline constexpr std::string_view kJapaneseFontName = "MS Gothic";

// The caption of the four dialogs that name the program, in Japanese and
// English (Traditional Chinese copies the owner window's caption).
inline constexpr std::string_view kUpdaterCaptionJapanese = "ファームウェア　アップデータ";
inline constexpr std::string_view kUpdaterCaptionEnglish = "Firmware Updater";

enum class TextStep {
  Keep,          // the element stays as designed
  Set,           // the element shows `text`
  OwnerCaption,  // the window caption becomes the owner window's caption
  Hide,          // the control is hidden
};

struct LocalizedText {
  TextStep step = TextStep::Keep;
  std::string_view text;
};

// The element name of the window caption in a table row.
inline constexpr std::string_view kCaptionElement = "(caption)";

struct TextRow {
  std::string_view element;  // kCaptionElement or a control's name
  std::array<LocalizedText, kDialogLanguageCount> texts;  // indexed by DialogLanguage
  int japaneseSize = 0;  // points; 0: Japanese changes name and character set only
};

// The dialogs that have a language step.
enum class LocalizedDialog {
  TUpdateCfm,
  TShowMsg,
  TEjectDisc,
  TReboot,
  TRebootPelcor,
  TMostUpdate,
  TNoProperDrive,
  TInvalidUser,
};

struct DialogTexts {
  LocalizedDialog dialog;
  std::string_view className;
  std::span<const TextRow> rows;
};

// The table of one dialog.
const DialogTexts& dialogTexts(LocalizedDialog dialog);
// Every table, in the order of LocalizedDialog.
std::span<const DialogTexts> allDialogTexts();

// What the step gives `element` of `dialog` in `language`; Keep when the
// table has no such element.
LocalizedText localizedText(LocalizedDialog dialog, std::string_view element, DialogLanguage language);

// Runs the language step of `texts` on `form`: captions, texts, visibility
// and the Japanese fonts. `owner` is the window whose caption an
// OwnerCaption row copies (with none, the caption stays). False when a row
// names a control the form does not have (that row is skipped, the rest is
// applied).
bool applyDialogTexts(ui::Form& form, const DialogTexts& texts, DialogLanguage language, const ui::Form* owner = nullptr);

}  // namespace zeffra
