#include "ui/progress_line.h"

#include "ui/test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zeffra::ui::testing {
namespace {

struct LineCase {
  const char* what;
  int percent;
  const char* message;
  std::size_t width;
  const char* line;
};

class ProgressLineFormat : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLineFormat, FitsTheTerminal) {
  const auto& c = GetParam();
  EXPECT_EQ(progressLine(c.percent, c.message, c.width), c.line) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLineFormat,
    ::testing::Values(
        LineCase{"percent right-aligned in three columns", 7, "Programming ...", 80, "  7 % Programming ..."},
        LineCase{"a full bar", 100, "Done.", 80, "100 % Done."},
        LineCase{"out of range is clamped", 250, "", 80, "100 %"},
        LineCase{"below zero is clamped", -3, "x", 80, "  0 % x"},
        LineCase{"only the first line; trailing blanks go", 42, "Programming \nsecond line", 80, " 42 % Programming"},
        LineCase{"control characters become spaces", 5, "a\tb\x1b[2Jc", 80, "  5 % a b [2Jc"},
        LineCase{"cut to the width less one column", 50, "abcdefghij", 12, " 50 % abcde"},
        LineCase{"a wide character that does not fit is left out whole", 1, "\xE6\x9B\xB4\xE6\x96\xB0", 10,
                 "  1 % \xE6\x9B\xB4"},
        LineCase{"a cut UTF-8 sequence is taken byte by byte", 1, "ab\xE6\x9B", 80, "  1 % ab\xE6\x9B"},
        LineCase{"a terminal too narrow for the percentage", 100, "Done.", 4, "100"},
        LineCase{"no width at all", 10, "x", 0, ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ProgressLineWriter, RewritesInPlaceOnlyOnChangeAndEndsWithANewline) {
  std::ostringstream out;
  ProgressLineWriter writer(out, 80);
  writer.end();  // nothing shown: nothing to end
  writer.show(0, "Programming");
  writer.show(0, "Programming");     // the same text: not written again
  writer.show(0, "Programming\nx");  // the same line: not written again
  writer.show(1, "Programming .");
  EXPECT_TRUE(writer.open());
  writer.end();
  writer.end();
  EXPECT_FALSE(writer.open());
  writer.show(1, "Programming .");  // a new line after the end, even with the same text
  EXPECT_EQ(out.str(),
            "\r  0 % Programming\x1b[K"
            "\r  1 % Programming .\x1b[K"
            "\n"
            "\r  1 % Programming .\x1b[K");
}

class ProgressForm : public Form {
 public:
  ProgressForm() : Form(nullptr, "ProgressForm") { caption = "Updater"; }
  Label lblMsg{this, "lblMsg"};
  ProgressBar pbar{this, "pbar"};
  Label lblPercent{this, "lblPercent"};
};

// The headless renderer puts the bar and the label on the progress line from
// the start of the operation to its result; printed windows break the line
// and leave out what it shows.
TEST(HeadlessProgress, ShowsTheOperationOnOneLineBetweenItsStartAndResult) {
  auto machine = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend(*machine);
  platform::ScopedBackend scoped(backend);
  std::ostringstream out, err;
  HeadlessOptions options;
  options.print = true;
  options.out = &out;
  options.progress = &err;
  Application app(std::make_unique<HeadlessRenderer>(options));

  ProgressForm form;
  form.show();
  form.lblMsg.caption = "Ready";
  app.processMessages();  // before the operation: no line

  form.pbar.max = 360;
  app.startProgress(form.pbar, form.lblMsg);
  form.pbar.position = 36;
  form.lblMsg.caption = "Programming .";
  app.processMessages();
  app.processMessages();  // nothing changed: nothing written
  form.lblPercent.caption = "10 %";
  form.pbar.position = 72;
  form.lblMsg.caption = "Programming ..";
  app.processMessages();
  form.pbar.position = 360;
  form.lblMsg.caption = "Done.";
  app.endProgress();  // the last state, then the end of the line
  form.lblMsg.caption = "Ready";
  app.processMessages();  // after the result: printed, not on the line

  EXPECT_EQ(err.str(),
            "\r  0 % Ready\x1b[K"
            "\r 10 % Programming .\x1b[K"
            "\n"  // the window printout below ended the line
            "\r 20 % Programming ..\x1b[K"
            "\r100 % Done.\x1b[K"
            "\n");
  EXPECT_EQ(out.str(),
            "[window] \"Updater\"\n"
            "    lblMsg:\n"
            "    pbar: [....................] 0 of 0..100\n"
            "    lblPercent:\n"
            "[window] \"Updater\"\n"
            "    lblMsg: Ready\n"
            "[window] \"Updater\"\n"
            "    lblPercent: 10 %\n"
            "[window] \"Updater\"\n"
            "    lblMsg: Ready\n"
            "    pbar: [####################] 360 of 0..360\n");
}

}  // namespace
}  // namespace zeffra::ui::testing
