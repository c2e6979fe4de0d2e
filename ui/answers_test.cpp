/*
 * Tests AnswerScript's parsing and answer order. It covers inline entries with a repeated caption,
 * a file with comments, padding, CR and a caption containing '=', the same file reached through
 * ZEFFRA_ANSWERS, and malformed input. The malformed cases must be refused with an error naming
 * the bad entry and must leave a script's earlier contents unchanged.
 */
#include "ui/answers.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zeffra::ui {
namespace {

TEST(AnswerScript, InlineEntriesAreTakenInOrderAndOnlyQuestionsRepeatTheLast) {
  AnswerScript script;
  std::string error;
  ASSERT_TRUE(script.parse("Warning=Yes;Error=OK;Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00=Update;Warning=No",
                           error))
      << error;
  // "Warning" holds ["Yes", "No"] and "Error" holds ["OK"]. Each call moves that caption's own
  // cursor, so other captions do not change the order.
  EXPECT_EQ(script.next("Warning", true), "Yes");
  EXPECT_EQ(script.next("Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00", false), "Update");
  // The single Update is used up. Without repeatLast, no answer is given again.
  EXPECT_EQ(script.next("Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00", false), std::nullopt);
  EXPECT_EQ(script.next("Warning", true), "No");
  // Both answers for "Warning" are used up now, so it gives nothing without repeatLast and "No"
  // with it.
  EXPECT_EQ(script.next("Warning", false), std::nullopt);
  EXPECT_EQ(script.next("Warning", true), "No");
  EXPECT_EQ(script.next("warning", true), std::nullopt);  // captions match exactly
  EXPECT_EQ(script.next("Error", true), "OK");
}

TEST(AnswerScript, FileHasOneEntryPerLineWithComments) {
  // Adds the process id so that test runs at the same time do not write the same file.
  const auto path = std::filesystem::temp_directory_path() / ("zeffra-answers-test.txt." + std::to_string(::getpid()));
  {
    std::ofstream out(path);
    // Covers, in order, a comment line, blanks and CR around both halves, an empty line, and a
    // caption containing '='.
    out << "# what the operator answers\n"
        << "  Warning = Yes  \r\n"
        << "\n"
        << "a=b=Close\n";  // the caption holds '='; the answer follows the last one
  }
  AnswerScript script;
  std::string error;
  ASSERT_TRUE(script.load(path.string(), error)) << error;
  EXPECT_EQ(script.next("Warning", true), "Yes");
  EXPECT_EQ(script.next("a=b", true), "Close");

  // The third argument, 1, replaces any value already set. The "@" prefix makes loadEnvironment
  // read the file instead of parsing the path as an entry.
  setenv("ZEFFRA_ANSWERS", ("@" + path.string()).c_str(), 1);
  AnswerScript fromEnvironment;
  EXPECT_TRUE(fromEnvironment.loadEnvironment(error));
  EXPECT_EQ(fromEnvironment.next("Warning", true), "Yes");
  unsetenv("ZEFFRA_ANSWERS");
  std::filesystem::remove(path);
}

TEST(AnswerScript, MalformedScriptsAreRefusedWithTheirPlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first case has a valid entry before the bad one. The check below proves that even that
  // entry was not kept.
  for (const Case& c : {Case{"Warning=Yes;Error", "entry \"Error\": no '='"},
                        Case{"=Yes", "entry \"=Yes\": no window caption"},
                        Case{"Warning=", "entry \"Warning=\": no answer"}}) {
    AnswerScript script;
    // Added before the failing parse, to show that a refused script keeps what it already had.
    script.add("Kept", "OK");
    std::string error;
    EXPECT_FALSE(script.parse(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(script.next("Kept", true), "OK");  // unchanged
    EXPECT_EQ(script.next("Warning", true), std::nullopt);
  }
  AnswerScript script;
  std::string error;
  EXPECT_FALSE(script.load("/nonexistent/answers.txt", error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace zeffra::ui
