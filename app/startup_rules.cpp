/*
 * Implements the start-up rules that need no window, declared in the header. The functions are
 * independent, hold no state of their own, and may be called in any order.
 */
#include "app/startup_rules.h"

#include "platform/trace.h"

#include <cstdio>

namespace zeffra {

void reportEnding(const std::string& reason) {
  std::fprintf(stderr, "zeffra: %s\n", reason.c_str());
  platform::trace::write({{"type", "error"}, {"text", reason}});
}

int initialExitCode(int edition) { return edition == 8 || edition == 10 ? kExitFailed : kExitSuccess; }

bool batteryRefuses(const std::optional<platform::PowerStatus>& status) {
  if (!status) return false;
  // Flags 2 and 4 are compared for equality, so a flag with other bits also set, such as 10 (low
  // and charging), passes.
  return status->acLineStatus == 0 && (status->batteryFlag == 2 || status->batteryFlag == 4);
}

std::string batteryText(Language language) {
  if (language == Language::TraditionalChinese) return "電池電量不足，請使用 AC 電源 !";
  // Every language other than Traditional Chinese gets the English text, Japanese included.
  return "The electric consumption of the battery is insufficient, please use AC power !";
}

std::string noFirmwareText(Language language) {
  switch (language) {
    case Language::TraditionalChinese: return "執行檔並無韌體檔案存在 !";
    case Language::Japanese: return "EXE FILEにファムウェアが見つかりません。";
    default: return "No F/W in executable !";
  }
}

}  // namespace zeffra
