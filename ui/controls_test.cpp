#include "ui/controls.h"

#include "ui/form.h"
#include "ui/test_support.h"

#include <gmock/gmock.h>

namespace zeffra::ui::testing {
namespace {

using ::testing::ElementsAre;

TEST(HeadlessMetric, WidthPerCharacterWideCharactersDoubleLinesStack) {
  struct Case {
    int height;
    const char* text;
    TextSize expected;
  };
  const Case cases[] = {
      {-11, "Hello", {35, 14}},                // 7 pixels a character, 14 a line
      {-11, "", {0, 14}},                      // an empty line still has a height
      {12, "XXXX", {28, 15}},                  // the sign of the height does not matter
      {-11, "光碟機", {42, 14}},               // CJK characters are twice as wide
      {-11, "ｱ", {7, 14}},                     // half-width katakana is narrow
      {-13, "ab\rcdef\r\nx\n", {32, 64}},      // four lines, the widest sets the width
      {0, "a", {7, 14}},                       // height 0 counts as 11
      {-11, "\xff\xfe", {14, 14}},             // stray bytes count as narrow characters
  };
  for (const auto& c : cases) {
    Font font;
    font.height = c.height;
    EXPECT_EQ(headlessTextSize(font, c.text), c.expected) << c.text;
  }
}

TEST_F(UiTest, LabelsSizeThemselvesToTheirText) {
  Form form;
  Label plain(&form, "plain");
  plain.font.height = -11;
  plain.caption = "It will be updated from";
  EXPECT_EQ(plain.width, 23 * 7);  // read right after the assignment
  EXPECT_EQ(plain.height, 14);

  // A right-aligned label keeps its right edge.
  Label right(&form, "right");
  right.alignment = Alignment::Right;
  right.caption = "Version";
  right.left = 100;
  right.caption = "Ver";
  EXPECT_EQ(right.width, 21);
  EXPECT_EQ(right.left, 128);

  // A word-wrapped label keeps its width and grows downwards.
  Label wrapped(&form, "wrapped");
  wrapped.wordWrap = true;
  wrapped.width = 70;  // ten characters
  wrapped.caption = "Please remove the disc now";
  EXPECT_THAT(wrapped.lines(), ElementsAre("Please", "remove the", "disc now"));
  EXPECT_EQ(wrapped.width, 70);
  EXPECT_EQ(wrapped.height, 3 * 14);

  // A fixed-size label stays as designed.
  Label fixed(&form, "fixed");
  fixed.autoSize = false;
  fixed.setBounds(0, 0, 50, 13);
  fixed.caption = "A much longer text than fits";
  EXPECT_EQ(fixed.width, 50);

  // A font change is followed at the next round of messages.
  form.show();
  plain.font.height = -22;
  app.processMessages();
  EXPECT_EQ(plain.height, 27);
}

TEST_F(UiTest, FormSizesFollowTheBorderAndCentringUsesTheOuterSize) {
  Form owner;
  owner.setBounds(100, 100, 400, 300);
  Form form(&owner);
  form.borderStyle = BorderStyle::Dialog;
  form.setClientSize(362, 104);
  EXPECT_EQ(form.width, 368);
  EXPECT_EQ(form.height, 129);
  form.width = 400;  // the code fits the window to its message
  form.syncSize();
  EXPECT_EQ(form.clientWidth, 394);

  form.position = FormPosition::OwnerFormCenter;
  form.show();
  EXPECT_EQ(form.left, 100 + (400 - 400) / 2);
  EXPECT_EQ(form.top, 100 + (300 - 129) / 2);
  form.hide();
  form.position = FormPosition::ScreenCenter;
  form.show();
  EXPECT_EQ(form.left, (1024 - 400) / 2);
}

TEST_F(UiTest, ButtonKindsAndDropDownSelection) {
  TestDialog dlg("Kinds");
  BitmapButton ok(&dlg, "ok");
  ok.setKind(ButtonKind::Ok);
  EXPECT_EQ(ok.caption, "OK");
  EXPECT_TRUE(ok.isDefault);
  BitmapButton close(&dlg, "close");
  close.setKind(ButtonKind::Close);

  // A Close button without a handler closes its window.
  dlg.show();
  close.click();
  EXPECT_FALSE(dlg.visible);
  // In a modal window it ends the display with Cancel, recorded by caption.
  app.post([&] { close.click(); });
  EXPECT_EQ(dlg.showModal(), ModalResult::Cancel);
  EXPECT_EQ(traced("message").back()["answer"], "Close");
  app.post([&] { ok.click(); });
  EXPECT_EQ(dlg.showModal(), ModalResult::Ok);

  ComboBox cbo(&dlg, "cboDrives");
  int changes = 0;
  cbo.onChange = [&](Component*) { ++changes; };
  cbo.items = {" 1-0-0-0 D:VEXO DVD+-RW QX-3N4TR 1.00", " 1-0-1-0 E:OTHER DRIVE 2.00"};
  cbo.itemIndex = 1;  // code selects: no handler
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(cbo.displayText(), " 1-0-1-0 E:OTHER DRIVE 2.00");
  cbo.select(0);  // the user selects
  EXPECT_EQ(changes, 1);
  cbo.select(5);  // no such entry
  EXPECT_EQ(cbo.itemIndex, 0);
  EXPECT_EQ(changes, 1);
}

TEST(Names, AcceleratorsAndResults) {
  EXPECT_EQ(stripAccelerator("&Update"), "Update");
  EXPECT_EQ(stripAccelerator("<&Back"), "<Back");
  EXPECT_EQ(stripAccelerator("Save && Exit&"), "Save & Exit");
  EXPECT_EQ(resultFromName("yes"), ModalResult::Yes);
  EXPECT_EQ(resultFromName("OK"), ModalResult::Ok);
  EXPECT_EQ(resultFromName("Update"), ModalResult::None);
  EXPECT_EQ(resultName(ModalResult::Cancel), "Cancel");
}

TEST(ProgressBar, StepsWrapAndTheShownPositionStaysInRange) {
  Form form;
  ProgressBar pbar(&form, "pbar");
  pbar.max = 360;
  pbar.step = 1;
  pbar.position = 359;
  pbar.stepIt();
  EXPECT_EQ(pbar.position, 360);
  pbar.stepIt();
  EXPECT_EQ(pbar.position, 0);
  pbar.position = 500;
  EXPECT_EQ(pbar.shownPosition(), 360);
  pbar.stepBy(-1000);
  EXPECT_EQ(pbar.position, 0);
}

}  // namespace
}  // namespace zeffra::ui::testing
