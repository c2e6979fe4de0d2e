/*
 * Turns the descriptor's option digits, edition code and flag bits into a PackageOptions, and lets
 * the command-line switches change positions afterwards. decode must run first. It builds a fresh
 * object and assigns it whole, so an earlier switch and extendedRevisionMode are both cleared.
 * decideRevisionMode is called on its own afterwards. kindOf decides, position by position,
 * whether a digit is kept, folded to 0/1 or skipped. isSet, value and the setters all share
 * positions_, indexed 1..30.
 */
#include "package/options.h"

#include <cstdio>

#include "package/descriptor.h"

namespace zeffra {
namespace {

enum class Kind { Unused, Number, OnOff };

// Positions outside 1..30 reach the default and come out Unused, so a caller that skips Unused
// never indexes past positions_.
constexpr Kind kindOf(int position) {
  switch (position) {
    case 1:   // language
    case 2:   // worker value
    case 9:   // notice variant
    case 10:  // image count
    case 28:  // close seconds
      return Kind::Number;
    case 15:
    case 24:
      return Kind::Unused;
    default:
      return position >= 1 && position <= PackageOptions::kPositionCount ? Kind::OnOff
                                                                          : Kind::Unused;
  }
}

bool inRange(int position) { return position >= 1 && position <= PackageOptions::kPositionCount; }

}  // namespace

std::string OptionError::message() const {
  char text[160];
  if (!character) {
    std::snprintf(text, sizeof text,
                  "The package is invalid: its option string ends before position %d.", position);
  } else {
    auto byte = static_cast<unsigned char>(*character);
    // Only visible ASCII is quoted. A space (20h), a control byte or a byte above 7Eh is shown in
    // hex, so 0x07 gives "byte 07h".
    if (byte >= 0x21 && byte <= 0x7E) {
      std::snprintf(text, sizeof text,
                    "The package is invalid: option position %d holds \"%c\", which is not a "
                    "digit.",
                    position, static_cast<char>(byte));
    } else {
      std::snprintf(text, sizeof text,
                    "The package is invalid: option position %d holds byte %02Xh, which is not a "
                    "digit.",
                    position, byte);
    }
  }
  return text;
}

std::optional<OptionError> PackageOptions::decode(const PackageDescriptor& package) {
  PackageOptions decoded;
  decoded.editionCode = package.editionCode();

  std::string_view text = package.optionDigits();
  for (int p = 1; p <= kPositionCount; ++p) {
    Kind kind = kindOf(p);
    // Unused positions are skipped before the length check, so their characters are never checked.
    // A text that ends just before position 15 therefore fails at 16, not at 15.
    if (kind == Kind::Unused) continue;
    auto index = static_cast<std::size_t>(p - 1);
    if (index >= text.size()) {
      *this = PackageOptions();
      return OptionError{p, std::nullopt};
    }
    char c = text[index];
    if (c < '0' || c > '9') {
      *this = PackageOptions();
      return OptionError{p, c};
    }
    int digit = c - '0';
    // Number positions keep the digit 0..9. On/off positions fold any non-zero digit to 1, so '9'
    // at position 3 stores 1.
    decoded.positions_[static_cast<std::size_t>(p)] =
        kind == Kind::Number ? digit : (digit != 0 ? 1 : 0);
  }

  std::uint8_t flags = package.packageFlags();
  // Bit 2 and bits 4..7 are not read: flags 0x04 sets none of the three.
  decoded.packageFlag0 = (flags & 0x01) != 0;
  decoded.packageFlag1 = (flags & 0x02) != 0;
  decoded.bootFallback = (flags & 0x08) != 0;
  decoded.trayCycles = package.trayCycles();

  *this = decoded;
  return std::nullopt;
}

bool PackageOptions::isSet(int position) const {
  return inRange(position) && kindOf(position) != Kind::Unused &&
         positions_[static_cast<std::size_t>(position)] != 0;
}

int PackageOptions::value(int position) const {
  return inRange(position) ? positions_[static_cast<std::size_t>(position)] : 0;
}

void PackageOptions::setOption(int position, bool on) {
  if (inRange(position)) positions_[static_cast<std::size_t>(position)] = on ? 1 : 0;
}

void PackageOptions::setValue(int position, int value) {
  if (inRange(position)) positions_[static_cast<std::size_t>(position)] = value;
}

Language PackageOptions::language() const {
  switch (value(1)) {
    case 1:
      return Language::TraditionalChinese;
    case 2:
      return Language::Japanese;
    default:
      return Language::English;
  }
}

int PackageOptions::edition() const {
  return editionCode >= 0 && editionCode <= 10 ? editionCode : kOtherEdition;
}

void PackageOptions::applySilentSwitch() {
  silent = true;
  setOption(7, true);
  setOption(8, true);
  // Position 27 spares positions 3, 4, 13, 14 and 16; positions 7 and 8 are set either way.
  if (!isSet(27)) {
    for (int p : {3, 4, 13, 14, 16}) setOption(p, false);
  }
}

void PackageOptions::applyDebugSwitch() { setOption(25, false); }

void PackageOptions::applyForceSwitch() {
  setOption(17, false);
  setOption(26, true);
}

void PackageOptions::decideRevisionMode(const PackageDescriptor& package) {
  // Kept out of decode, which resets this flag to false, so that it reflects rows replaced after
  // decoding.
  extendedRevisionMode = package.extendedRevisionMode();
}

void PackageOptions::applyImageFromFile() {
  setValue(10, 1);
  imageFromFile = true;
}

}  // namespace zeffra
