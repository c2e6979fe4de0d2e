/*
 * Builds the main window's user-facing strings in Traditional Chinese, Japanese or English, with
 * English chosen for any other Language value. Texts that name the drive splice the caller's model
 * text into the sentence, and noMatchText also appends the caller's list of detected drives. The
 * functions keep no state beyond their static tables, so they can be called in any order.
 * updateText looks up a fixed table row by the UpdateText value, and the chosen language then
 * picks one column of that row.
 */
#include "app/window_texts.h"

#include <cctype>

namespace zeffra {

// When withItem3 is false, the adapter-and-battery line becomes an empty string and the numbered
// list ends at item 2; the closing question follows either way.
std::string startupNotice(Language language, const std::string& modelText, bool withItem3) {
  switch (language) {
    case Language::TraditionalChinese:
      return "這個韌體更新程式只能適用於 " + modelText + " 這個型號的光碟機.\n\n" + "注意 : \n\n" +
             "1> 在執行這個韌體更新程式之前請先移除光碟片並關閉所有的應用程式 !\n" + "2> 在韌體更新過程當中請勿關閉電源 ! \n" +
             (withItem3 ? "3> 在韌體更新過程當中請勿拔除電源插頭以及電池 ! \n" : "") + "\n您確定要繼續嗎 ?";
    case Language::Japanese:
      // The first operand must be a std::string because adding two bare string literals would not
      // compile; the same holds for the item-3 branch at the ternary.
      return std::string("本アップデートプログラムは") + " " + modelText + " " + "ドライブにしか適用しません。" + "\n\n" +
             "注意" + " :\n\n" + "1> " +
             "このアップデートプログラムをご使用する前に、ディスクを取り出し、アプリケーションを終了して下さい。" + "\n" +
             "2> " + "アップデート中に、シャットダウンしないでください。" + "\n" +
             (withItem3 ? std::string("3> ") + "アップデート中に、アダプターとバッテリーを取り外さないで下さい。" + "\n" : "") +
             "\n" + "継続しますか？";
    default:
      return "This flash utility only supports " + modelText + " drive.\n\n" + "NOTICE : \n\n" +
             "1> Please REMOVE disc and close all applications before running this utility !\n" +
             "2> Don't turn off the system while flash is in progress. \n" +
             (withItem3 ? "3> Don't remove the adapter and battery during F/W reflash processing. \n" : "") +
             "\nDo you wish to continue ?";
  }
}

// Each language keeps its text as an array of fragments ending in nullptr, and the fragments are
// joined verbatim in array order.
std::string startupChecklist(Language language) {
  const char* const* lines = nullptr;
  static const char* const kEnglish[] = {
      "Before updating the firmware, please make sure to:\n\n",
      "1-Log on as a user with administrative rights\n",
      "2-Close all running applications and disable your anti-virus software,\n",
      "3-Disable your screen saver,\n",
      "4-Remove all attached peripherals,\n",
      "5-Unplug all network cables,\n",
      "6-Remove all PCCARDS,\n",
      "7-Disable stand-by and hibernation mode,\n",
      "8-Remove all discs from drives.\n",
      "\n",
      "NOTE:\n",
      "Do not shut down your computer while the update is running.\n",
      "\n",
      "And the user name need be registered with half size and alphanumeric\n",
      "characters. If the user name uses double-byte characters, please make a\n",
      "new account with half size and alphanumeric characters.",
      nullptr};
  static const char* const kChinese[] = {
      "請確定在更新韌體之前您已經完成下列步驟：\n\n",
      "注意事項 \n",
      "1. 請關閉目前視窗作業系統裡面所有正在執行的應用程式。\n",
      "   (關閉任何可能正在執行的防毒程式)\n",
      "2. 請關閉螢幕保護程式。\n",
      "3. 請移除所有連接在電腦的外接裝置。\n",
      "4. 請移除所有網路線。\n",
      "5. 請移除 PC Card 裝置。\n",
      "6. 在更新韌體過程當中請關閉待命以及休眠模式。\n",
      "7. 在更新韌體過程當中請勿關閉電源。\n",
      "8. 請以 \"系統管理者\" 權限登入作業系統。\n",
      "\u3000\u3000並且必須用半形字元或英文數字等字元註冊使用者名稱，如果\n",
      "您的使用者名稱是全形字元，請用半形字元或英文數字等字元重新\n",
      "新增一個帳戶。",
      nullptr};
  // Line breaks here are separate entries, so moving or dropping one changes the layout of the
  // joined text.
  static const char* const kJapanese[] = {
      "下記の注意事項をご確認のうえ、アップデートを行ってください。",
      "\n\n",
      "「注意事項」",
      "\n",
      "１．\u3000Windows上で起動しているアプリケーションはすべて終了してください。",
      "\n",
      "\u3000\u3000\u3000（ウィルスチェックプログラムも終了させてください。）",
      "\n",
      "２．\u3000スクリーンセーバーを無効にしてください。",
      "\n",
      "３．\u3000アップデートの際には、周辺機器をすべてとりはずし、ACアダプタのみ接続してく",
      "\n",
      "\u3000\u3000\u3000ださい。",
      "\n",
      "４．\u3000アップデートの際には、ネットワークケーブルをはずしてください。",
      "\n",
      "５．\u3000PCカードをご使用の場合には、PCカードを取りはずしてください。",
      "\n",
      "６．\u3000アップデート中に、スタンバイや休止状態に入れないでください。",
      "\n",
      "７．\u3000アップデート中に、シャットダウンしないでください。",
      "\n",
      "８．\u3000アップデートは、必ず「コンピュータの管理者」に所属する",
      "\n",
      "\u3000\u3000\u3000ユーザー名でログオンした後に行ってください。",
      "\n",
      "\n",
      "また、ユーザー名は半角英数字で登録されている必要があります。ユーザー名に全角文字を",
      "\n",
      "ご使用の場合には、半角英数字のユーザー名で新規のアカウントを作成してください。",
      nullptr};
  switch (language) {
    case Language::TraditionalChinese: lines = kChinese; break;
    case Language::Japanese: lines = kJapanese; break;
    default: lines = kEnglish; break;
  }
  std::string text;
  // The loop stops at the nullptr sentinel, so every table must end with one or the loop reads
  // past the array.
  for (; *lines; ++lines) text += *lines;
  return text;
}

std::string engineErrorCaption(Language language) {
  switch (language) {
    case Language::TraditionalChinese: return "錯誤 ...";
    case Language::Japanese: return "エラー";
    default: return "Error ...";
  }
}

std::string engineErrorText(Language language) {
  switch (language) {
    case Language::TraditionalChinese: return "初始化裝置物件失敗 !";
    case Language::Japanese: return "装置物件初期化が失敗しました。";
    default: return "Device object initialize failed !";
  }
}

// Only Traditional Chinese has its own text; Japanese and every other language get the English
// sentence.
std::string rightsErrorText(Language language) {
  if (language == Language::TraditionalChinese) return "存取遭拒 ! 您必須具有管理者權限才能更新光碟機韌體";
  return "Access denied ! You must have administrator privilege to flash drives.";
}

std::string noMatchText(Language language, const std::string& modelText, const std::string& driveListText) {
  switch (language) {
    case Language::TraditionalChinese:
      // The Chinese message keeps the English heading "Detected drives :" before the drive list.
      return "找不到符合條件的光碟機 !\n這個更新程式只適用於 " + modelText + " 這個型號的光碟機.\n\n" +
             "Detected drives :\n" + driveListText;
    case Language::Japanese:
      return "正しいドライブが見つかりません。このアップデートプログラムは " + modelText + " " +
             "ドライブにしか使用できません。" + "\n\n" + "下記のドライブが見付かりました。" + "\n" + driveListText;
    default:
      return "No matched drive detected !\nThis utility is only for " + modelText + " drive.\n\n" +
             "Detected drives :\n" + driveListText;
  }
}

std::string updateFromText(Language language) {
  switch (language) {
    case Language::TraditionalChinese: return "光碟機韌體將被更新 , 從";
    case Language::Japanese: return "ファームウェアをアップデートします。";
    default: return "It will be updated from";
  }
}

std::string notAllowedText(Language language) {
  switch (language) {
    case Language::TraditionalChinese: return "您所選擇這台光碟機並不允許被更新韌體 !";
    case Language::Japanese: return "このドライブをアップデートすることができません。";
    default: return "This drive is not allowed to be updated.";
  }
}

// newRevisionShown is consulted only in the English branch; the other languages always return
// their fixed prefix.
std::string progressPrefix(Language language, const std::string& newRevisionShown) {
  switch (language) {
    case Language::TraditionalChinese: return "寫入快閃記憶體 ";
    case Language::Japanese: return "ファームウェアのアップデートが実行中";
    default:
      // The check is case-insensitive and needs at least two characters. For example, "KD12" or
      // "kd12" gives the two-minute message, while "KQ27" or "K" gives "Programming ". The cast to
      // unsigned char keeps toupper defined for bytes above 127.
      if (newRevisionShown.size() >= 2 && std::toupper(static_cast<unsigned char>(newRevisionShown[1])) == 'D') {
        return "This may take as long as two minutes. Please wait for the process to complete. ";
      }
      return "Programming ";
  }
}

std::string updateText(Language language, UpdateText text) {
  // Holds one message in all three languages as pointers to the static literals, so returning one
  // builds a new std::string.
  struct Texts {
    const char* english;
    const char* chinese;
    const char* japanese;
  };
  // Rows must stay in the declaration order of UpdateText, one per enumerator (eleven now),
  // because the lookup indexes by the enum's value. A new enumerator without a matching row would
  // index past the table.
  static const Texts kTexts[] = {
      {"Check Disc & Tray Status...", "檢查碟片與托盤狀態...", "ディスクとトレーの状態を確認中 ..."},
      {"Tray Out ...", "退片中 ...", "トレイアウト ..."},
      {"Tray In ...", "關閉托盤中 ...", "トレイイン ..."},
      {"Waiting Drive Ready ...", "等待光碟機就緒 ...", "ドライブが用意できるまで暫くお待ちください。 ..."},
      {"Please remove the disc.", "請將光碟片取出 !", "ディスクを取り外してください。"},
      {"Disc detected in drive. Unable to eject the disc , maybe locked by other program\n\n"
       "Please remove the disc manually.",
       "偵測到光碟機內含有光碟片 ! 但無法自動退片 , 可能被其他程式鎖住\n\n請手動移除光碟片.",
       "ディスクが見つけましたが、イジェクトができません。ほかのプログラムにロックされる可能性があります。\n\n"
       "マニュアルでディスクを取り外してください。"},
      {"Please push the tray in.", "請關閉托盤 !", "トレイをプッシュしてください。"},
      {"Inquiry ...", "查詢中 ...", "ID Stringを確認中 ..."},
      {"Unable to flash firmware. Please contact with your vendor !", "無法更新韌體 ! 請與您的經銷商連絡 !",
       "ファームウェアアップデートができません。ベンダーにご連絡ください。"},
      {"Done.", "完成", "終了しました。"},
      {"Firmware has been updated successfully !", "韌體已經更新成功 !",
       "ファームウェアのアップデートが正常に終了しました。"},
  };
  // The enum value is the row index; for example, UpdateText::Done has value 9 and selects the
  // tenth row, "Done.".
  const Texts& t = kTexts[static_cast<int>(text)];
  switch (language) {
    case Language::TraditionalChinese: return t.chinese;
    case Language::Japanese: return t.japanese;
    default: return t.english;
  }
}

}  // namespace zeffra
