// PackageOptions: the package's option string, edition code and flag bits,
// decoded once at start-up, with the command-line state and the overrides the
// command line applies.
//
// Options are named by their position in the 30-character option string,
// counted from 1, as everywhere in the updater ("option 11", "position 25"):
// isSet(p) for the on/off positions, value(p) for the number positions
// (1 language, 2 worker value, 9 notice variant, 10 image count, 28 close
// seconds). Positions 15 and 24 are not read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zeffra {

class PackageDescriptor;

enum class Language {
  English,
  TraditionalChinese,
  Japanese,
};

// A refusal of the option string: the character at a used position does not
// convert. The start-up shows message() and ends with a non-zero exit code.
struct OptionError {
  int position = 0;          // 1..30
  std::optional<char> character;  // none when the option text ends before it

  std::string message() const;
};

class PackageOptions {
 public:
  static constexpr int kPositionCount = 30;
  // Editions 0..10; any other edition code behaves as this one.
  static constexpr int kOtherEdition = 4;

  // Decodes the option area of a descriptor into this object: the edition
  // code, every used position, the flag bits and the tray cycle count; the
  // command-line state starts cleared and the extended-revision mode off
  // (decideRevisionMode). On a
  // conversion error the object is left as a default one and the error names
  // the first position that failed.
  std::optional<OptionError> decode(const PackageDescriptor& package);

  // ---- Positions -------------------------------------------------------------

  // True when an on/off position is set (and for a number position, when its
  // value is not 0). False for positions outside 1..30 and for 15 and 24.
  bool isSet(int position) const;
  // The value of a position: 0..9 for number positions, 0 or 1 for the others.
  int value(int position) const;
  void setOption(int position, bool on);
  void setValue(int position, int value);

  // ---- Named values ----------------------------------------------------------

  // Position 1: 1 Traditional Chinese, 2 Japanese, anything else English.
  Language language() const;
  // Position 10: number of used image slots.
  std::uint16_t imageCount() const { return static_cast<std::uint16_t>(value(10)); }
  // Position 28 in milliseconds, the interval of the close-message timer.
  int closeMessageMilliseconds() const { return value(28) * 1000; }

  // The edition code as stored (a signed byte, widened).
  int editionCode = 0;
  // The edition to act on: the code when it is 0..10, otherwise 4.
  int edition() const;

  // ---- Flag bits, descriptor values ------------------------------------------

  bool packageFlag0 = false;  // bit 0
  bool packageFlag1 = false;  // bit 1
  bool bootFallback = false;  // bit 3: prepare boot-time flashing when no drive is found
  std::int64_t trayCycles = 0;
  // Revisions compare as texts of up to 7 characters against the drive's
  // extended revision (package rows longer than 4 characters). Decided once,
  // by decideRevisionMode() when the rows are final; the drive objects and
  // the matching both read it here.
  bool extendedRevisionMode = false;
  // The decision, from the rows as they are now. The start-up makes it after
  // the command line has been read, since a firmware file replaces the rows.
  void decideRevisionMode(const PackageDescriptor& package);

  // ---- Command-line state ----------------------------------------------------

  bool silent = false;
  bool imageFromFile = false;
  bool keepTrayClosed = false;

  // "/S": silent; positions 7 and 8 set; unless position 27 is set,
  // positions 3, 4, 13, 14 and 16 cleared.
  void applySilentSwitch();
  // "/DEBUG": position 25 cleared.
  void applyDebugSwitch();
  // "/F": position 17 cleared, position 26 set.
  void applyForceSwitch();
  // A firmware file was loaded: image count 1, imageFromFile set.
  void applyImageFromFile();

 private:
  // Index 0 unused; one entry per position.
  std::array<int, kPositionCount + 1> positions_{};
};

}  // namespace zeffra
