/*
 * Checks PackageOptions::decode against a writable copy of the executable's own package block. It
 * covers the example digit string, number and on/off positions, the unread positions 15 and 24,
 * every kind of conversion error with its message, edition mapping, flag bits, tray count and the
 * command-line overrides. Tests write fields through the descriptor, or straight into bytes_,
 * before decoding, because decode reads everything from the descriptor at that moment.
 */
#include "package/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/descriptor.h"

namespace zeffra {
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  // bytes_ is declared before package_, so the copy exists before the descriptor is laid over it
  // and package_ reads the copy.
  OptionsTest()
      : bytes_(ownPackage().bytes().begin(), ownPackage().bytes().end()),
        package_(*PackageDescriptor::over(bytes_)) {}

  // Decodes an option text (written without padding: a shorter text leaves
  // NULs after it).
  std::optional<OptionError> decode(std::string_view digits) {
    package_.setOptionDigits(digits);
    return options_.decode(package_);
  }

  std::vector<std::uint8_t> bytes_;
  PackageDescriptor package_;
  PackageOptions options_;
};

// Positions 3, 6, 9, 10, 13, 14, 16, 17, 19, 29 and 30 hold 1 and position 28 holds 2, which gives
// an image count of 1 and a close time of 2 seconds.
constexpr std::string_view kExample = "001001001100110110100000000211";

TEST_F(OptionsTest, ExampleStringDecodes) {
  ASSERT_FALSE(decode(kExample).has_value());
  EXPECT_EQ(options_.language(), Language::English);
  for (int p = 1; p <= 30; ++p) {
    // Number positions 9, 10 and 28 count as set because their values are not zero.
    bool expected = p == 3 || p == 6 || p == 13 || p == 14 || p == 16 || p == 17 || p == 19 ||
                    p == 29 || p == 30 || p == 9 || p == 10 || p == 28;
    EXPECT_EQ(options_.isSet(p), expected) << "position " << p;
  }
  EXPECT_EQ(options_.value(9), 1);
  EXPECT_EQ(options_.imageCount(), 1);
  EXPECT_EQ(options_.value(28), 2);
  EXPECT_EQ(options_.closeMessageMilliseconds(), 2000);
  EXPECT_FALSE(options_.isSet(11));  // vendor-command engine
  EXPECT_FALSE(options_.isSet(20));
  EXPECT_EQ(options_.editionCode, 0);
  EXPECT_EQ(options_.edition(), 0);
  EXPECT_FALSE(options_.packageFlag0 || options_.packageFlag1 || options_.bootFallback);
  EXPECT_EQ(options_.trayCycles, 0);
  EXPECT_FALSE(options_.extendedRevisionMode);
  EXPECT_FALSE(options_.silent || options_.imageFromFile || options_.keepTrayClosed);
}

TEST_F(OptionsTest, NumberAndOnOffPositions) {
  //                        1234567890123456789012345678901
  ASSERT_FALSE(decode("279999999499999999999999999599").has_value());
  EXPECT_EQ(options_.value(1), 2);
  EXPECT_EQ(options_.language(), Language::Japanese);
  EXPECT_EQ(options_.value(2), 7);
  EXPECT_EQ(options_.value(3), 1);  // any digit but 0 is "set"
  EXPECT_EQ(options_.value(10), 4);
  EXPECT_EQ(options_.closeMessageMilliseconds(), 5000);
  EXPECT_FALSE(options_.isSet(15));  // never read
  EXPECT_FALSE(options_.isSet(24));
  EXPECT_FALSE(options_.isSet(0));
  EXPECT_FALSE(options_.isSet(31));

  ASSERT_FALSE(decode("100000000000000000000000000000").has_value());
  EXPECT_EQ(options_.language(), Language::TraditionalChinese);
  ASSERT_FALSE(decode("300000000000000000000000000000").has_value());
  EXPECT_EQ(options_.language(), Language::English);
}

TEST_F(OptionsTest, UnreadPositionsMayHoldAnyCharacter) {
  std::string digits(kExample);
  // Indexes 14 and 23 are positions 15 and 24, which decode skips without checking.
  digits[14] = 'x';
  digits[23] = '#';
  EXPECT_FALSE(decode(digits).has_value());
  EXPECT_EQ(options_.imageCount(), 1);
}

TEST_F(OptionsTest, ConversionErrorsNameThePosition) {
  struct Case {
    const char* name;
    std::string digits;
    int position;
    std::optional<char> character;
  };
  auto with = [](std::size_t index, char c) {
    std::string digits(kExample);
    digits[index] = c;
    return digits;
  };
  // A 19-character text fails at position 20. A NUL at index 14 cuts the text to 14 characters,
  // and because position 15 is skipped the failure is reported at 16.
  const Case cases[] = {
      {"letter in the language", with(0, 'x'), 1, 'x'},
      {"letter in an on/off position", with(11, 'Y'), 12, 'Y'},
      {"blank in the image count", with(9, ' '), 10, ' '},
      {"sign in the close seconds", with(27, '-'), 28, '-'},
      {"last position", with(29, 'T'), 30, 'T'},
      {"text ends early", std::string(kExample.substr(0, 19)), 20, std::nullopt},
      // The text ends at the first NUL, even in an unread position.
      {"NUL in position 15", with(14, '\0'), 16, std::nullopt},
      {"empty text", "", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto error = decode(c.digits);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->position, c.position) << c.name;
    EXPECT_EQ(error->character, c.character) << c.name;
    EXPECT_NE(error->message().find("position " + std::to_string(c.position)), std::string::npos)
        << error->message();
    // Nothing of the failed decoding is kept.
    EXPECT_EQ(options_.imageCount(), 0) << c.name;
    EXPECT_FALSE(options_.isSet(3)) << c.name;
  }
}

TEST_F(OptionsTest, ErrorMessagesShowTheCharacter) {
  std::string digits(kExample);
  digits[4] = 'q';
  EXPECT_EQ(decode(digits)->message(),
            "The package is invalid: option position 5 holds \"q\", which is not a digit.");
  // 0x07 is not visible ASCII, so the byte is shown in hex.
  digits[4] = '\x07';
  EXPECT_EQ(decode(digits)->message(),
            "The package is invalid: option position 5 holds byte 07h, which is not a digit.");
  // "00" makes positions 1 and 2 valid, and the text stops at position 3.
  EXPECT_EQ(decode("00")->message(),
            "The package is invalid: its option string ends before position 3.");
}

TEST_F(OptionsTest, EditionsOutsideTheRangeActAsEditionFour) {
  struct Case {
    std::int8_t code;
    int edition;
  };
  // Codes 0..10 pass through unchanged. 11, 127, -1 and -128 all act as 4, while editionCode keeps
  // the signed value.
  const Case cases[] = {{0, 0}, {1, 1}, {4, 4}, {8, 8}, {10, 10}, {11, 4},
                        {127, 4}, {-1, 4}, {-128, 4}};
  for (const Case& c : cases) {
    // Set before decode, which copies the code from the descriptor.
    package_.setEditionCode(c.code);
    ASSERT_FALSE(decode(kExample).has_value());
    EXPECT_EQ(options_.editionCode, c.code);
    EXPECT_EQ(options_.edition(), c.edition) << int(c.code);
  }
}

TEST_F(OptionsTest, FlagBitsTrayCyclesAndExtendedMode) {
  struct Case {
    std::uint8_t flags;
    bool bit0, bit1, bit3;
  };
  // 0x0B has bits 0, 1 and 3. 0x04 has only the unread bit 2. 0xF2 has bit 1 but neither bit 0 nor
  // bit 3.
  const Case cases[] = {{0x00, false, false, false}, {0x0B, true, true, true},
                        {0x04, false, false, false}, {0x08, false, false, true},
                        {0xF2, false, true, false}};
  for (const Case& c : cases) {
    package_.setPackageFlags(c.flags);
    ASSERT_FALSE(decode(kExample).has_value());
    EXPECT_EQ(options_.packageFlag0, c.bit0) << int(c.flags);
    EXPECT_EQ(options_.packageFlag1, c.bit1) << int(c.flags);
    EXPECT_EQ(options_.bootFallback, c.bit3) << int(c.flags);
  }

  const char tray[] = "03";
  // Two ASCII digits written straight into the copied bytes at the tray value field give a count
  // of 3.
  std::copy(tray, tray + 2, bytes_.begin() + layout::kTrayCyclesValue);
  // A seven-character low revision in row 2/1 is longer than four characters, which
  // decideRevisionMode reads as extended.
  MatchRow::fill(package_.row(2, 1).revisionLow, "KQ27A01");
  ASSERT_FALSE(decode(kExample).has_value());
  EXPECT_EQ(options_.trayCycles, 3);
  // The revision mode is not the decoding's: it waits for the final rows.
  EXPECT_FALSE(options_.extendedRevisionMode);
  options_.decideRevisionMode(package_);
  EXPECT_TRUE(options_.extendedRevisionMode);
}

TEST_F(OptionsTest, SilentSwitchOverrides) {
  ASSERT_FALSE(decode(kExample).has_value());
  // Position 4 is 0 in the example, so it is set here to show that the switch clears it.
  options_.setOption(4, true);
  options_.applySilentSwitch();
  EXPECT_TRUE(options_.silent);
  EXPECT_TRUE(options_.isSet(7));
  EXPECT_TRUE(options_.isSet(8));
  for (int p : {3, 4, 13, 14, 16}) EXPECT_FALSE(options_.isSet(p)) << p;
  EXPECT_TRUE(options_.isSet(6));  // others unchanged
  EXPECT_TRUE(options_.isSet(17));

  // Position 27 keeps the questions and warnings.
  std::string digits(kExample);
  // Index 26 is position 27. Positions 3, 13, 14 and 16 are all 1 in the example and survive the
  // switch.
  digits[26] = '1';
  // Decoding again also clears silent, because decode replaces the whole object.
  ASSERT_FALSE(decode(digits).has_value());
  options_.applySilentSwitch();
  EXPECT_TRUE(options_.isSet(7));
  EXPECT_TRUE(options_.isSet(8));
  EXPECT_TRUE(options_.isSet(3));
  EXPECT_TRUE(options_.isSet(13));
  EXPECT_TRUE(options_.isSet(14));
  EXPECT_TRUE(options_.isSet(16));
}

TEST_F(OptionsTest, OtherCommandLineOverrides) {
  std::string digits(kExample);
  digits[24] = '1';  // unattended messages
  // An image count of 3, which applyImageFromFile later brings down to 1.
  digits[9] = '3';
  ASSERT_FALSE(decode(digits).has_value());
  options_.applyDebugSwitch();
  EXPECT_FALSE(options_.isSet(25));
  options_.applyForceSwitch();
  EXPECT_FALSE(options_.isSet(17));
  EXPECT_TRUE(options_.isSet(26));
  options_.applyImageFromFile();
  EXPECT_EQ(options_.imageCount(), 1);
  EXPECT_TRUE(options_.imageFromFile);
}

}  // namespace
}  // namespace zeffra
