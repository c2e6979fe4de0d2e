/*
 * Tests drive TMainOrvane against FakeHost, a scripted main window, inside a DialogScene. Message
 * boxes are read back from the in-memory trace, and the RunOnce registration is read straight from
 * the simulated registry. Answers to "Warning" boxes are queued before the form opens and are used
 * in the order they were added. Each test opens its own form, but within a test every form shares
 * one FakeHost, so host state such as the selection and the counters carries over between forms.
 */
#include "wizard/main_orvane.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "dialogs/test_support.h"
#include "platform/session.h"
#include "platform/trace.h"
#include "system/run_once.h"

namespace zeffra {
namespace {

using wizard::Page;

// The main window as the wizard sees it: two drives, the first up to date
// (its update button disabled), the second offered KQ27.
class FakeHost : public wizard::WizardHost {
 public:
  // One entry of the main window's drive list: its list text, the revision shown as the old
  // revision, and whether the update button is enabled for it.
  struct Drive {
    std::string entry;
    std::string revision;
    bool updatable;
  };
  std::vector<Drive> drives = {{"D: VEXO DVD+-RW QX-3N4TR KQ27", "KQ27", false},
                               {"E: VEXO DVD+-RW QX-3N4TR KQ26", "KQ26", true}};
  // Starts on the second drive, so Select drive first shows KQ26 → KQ27 with Next enabled; at()
  // throws if selection is out of range.
  int selected = 1;
  bool done = false;
  int updates = 0;
  int closes = 0;
  // Every select() call in order, used to check that the wizard forwards a combo change exactly
  // once.
  std::vector<int> selections;

  std::string caption() const override { return "Update(v2.2.95)"; }
  std::vector<std::string> entries() const override {
    std::vector<std::string> out;
    for (const auto& d : drives) out.push_back(d.entry);
    return out;
  }
  int selection() const override { return selected; }
  void select(int index) override {
    selections.push_back(index);
    selected = index;
  }
  std::string oldRevision() const override { return drives.at(static_cast<std::size_t>(selected)).revision; }
  std::string newRevision() const override { return "KQ27"; }
  bool updateEnabled() const override { return drives.at(static_cast<std::size_t>(selected)).updatable; }
  void startUpdate() override { ++updates; }
  void close() override { ++closes; }
  // Position 120 of 360 while the update runs and 360 once done; the tests check that the wizard
  // copies max, step and position into pbar.
  wizard::Progress progress() const override { return {0, 360, 1, done ? 360 : 120}; }
  // Flipping `done` makes the next timer tick see the update as succeeded and move Waiting to
  // Complete.
  bool updatedOnce() const override { return done; }
};

class Wizard : public ::testing::Test {
 protected:
  // Captures trace output in memory and starts empty, so boxes() returns only this test's message
  // boxes; the destructor undoes both.
  Wizard() {
    platform::trace::captureInMemory(true);
    platform::trace::clearCaptured();
  }
  ~Wizard() override {
    platform::trace::captureInMemory(false);
    platform::trace::clearCaptured();
  }

  // Each call creates a new wizard owned by the scene's main form, all of them sharing `host`.
  ui::FormPtr<TMainOrvane> open(std::vector<std::string> arguments = {}) {
    return ui::newForm<TMainOrvane>(&scene.main, host, std::move(arguments));
  }
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const auto& line : platform::trace::captured()) {
      if (line.value("type", "") == "message") out.push_back(line.value("text", ""));
    }
    return out;
  }
  std::optional<std::string> runOnce() const {
    const auto value = scene.machine->registry.read(std::string("HKLM\\") + kRunOnceKey, kRunOnceValue);
    if (!value) return std::nullopt;
    // Registry string data carries its terminator, so the text stops at the first zero byte, or
    // spans all the data if there is none.
    return std::string(value->data.begin(), std::find(value->data.begin(), value->data.end(), 0));
  }

  // The program path here is the one the RunOnce command line must start with.
  testing::DialogScene scene{nlohmann::json{{"programPath", "C:\\Tools\\update.exe"}}};
  FakeHost host;
};

// Every page has one row, every transition leads between pages that have
// rows, and no page has two rows for one event.
TEST(WizardTables, PagesAndTransitionsHangTogether) {
  std::set<Page> pages;
  for (const auto& row : wizard::kPages) EXPECT_TRUE(pages.insert(row.page).second);
  EXPECT_EQ(pages.size(), 6u);
  std::set<std::pair<Page, wizard::Event>> seen;
  for (const auto& t : wizard::kTransitions) {
    EXPECT_TRUE(seen.insert({t.from, t.event}).second);
    EXPECT_NE(wizard::pageRow(t.from), nullptr);
    // Cancel confirmation, closing and restart keep the page or end the program, so exactly these
    // actions must have Page::None as their target; every other action must name a page.
    const bool staysOrEnds = t.action == wizard::Action::ConfirmCancel || t.action == wizard::Action::CloseMain ||
                             t.action == wizard::Action::Restart;
    EXPECT_EQ(t.to == Page::None, staysOrEnds);
  }
}

TEST_F(Wizard, StartsOnTheWelcomePage) {
  auto w = open();
  EXPECT_EQ(w->page, Page::Welcome);
  EXPECT_EQ(w->caption.str(), "Update(v2.2.95)");
  EXPECT_TRUE(w->lblVersion.visible);
  EXPECT_EQ(w->lblVersion.caption.str(), "v2.1.2d Aug 18 2004");
  EXPECT_EQ(std::make_pair(w->lblVersion.left, w->lblVersion.top), std::make_pair(330, 10));
  EXPECT_EQ(std::make_pair(w->lblMessage.left, w->lblMessage.top), std::make_pair(146, 55));
  EXPECT_FALSE(w->cboDrives.visible);
  EXPECT_FALSE(w->btnBack.enabled);
  EXPECT_EQ(w->btnNext.caption.str(), "&Next>");
  EXPECT_TRUE(w->btnNext.enabled);
  EXPECT_EQ(w->btnCancel.caption.str(), "Cancel");
  // Events the page has no row for do nothing.
  w->btnBackClick(&w->btnBack);
  EXPECT_EQ(w->page, Page::Welcome);
}

// Select drive mirrors the main window's list and labels; Next follows the
// main window's update button for the drive chosen.
TEST_F(Wizard, SelectDriveMirrorsTheMainWindow) {
  auto w = open();
  w->btnNextClick(&w->btnNext);
  ASSERT_EQ(w->page, Page::SelectDrive);
  EXPECT_EQ(w->cboDrives.items, host.entries());
  EXPECT_EQ(w->cboDrives.itemIndex, 1);
  EXPECT_EQ(w->lblOldFW.caption.str(), "KQ26");
  EXPECT_EQ(w->lblNewFW.caption.str(), "KQ27");
  // The select text has seven lines, and the labels sit on the last one: with a message height of
  // 140, 140/7*6+30 gives 150, where 30 is the page row's messageTop.
  EXPECT_EQ(w->lblOldFW.top, w->lblMessage.height / 7 * 6 + 30);  // the message's last line
  EXPECT_EQ(w->lblNewFW.top, w->lblOldFW.top);
  EXPECT_TRUE(w->btnNext.enabled);
  EXPECT_FALSE(w->lblVersion.visible);

  // The test sets the index and then calls the change handler itself.
  w->cboDrives.itemIndex = 0;
  w->cboDrivesChange(&w->cboDrives);
  EXPECT_EQ(host.selections, std::vector<int>{0});
  EXPECT_EQ(w->lblOldFW.caption.str(), "KQ27");
  EXPECT_FALSE(w->btnNext.enabled);

  w->btnBackClick(&w->btnBack);
  EXPECT_EQ(w->page, Page::Welcome);
}

TEST_F(Wizard, CancelAsksAndOnlyYesClosesTheMainWindow) {
  // The first Cancel, on Welcome, gets No and closes nothing; the second, on Select drive, gets
  // Yes and closes the main window once.
  scene.app.answers().add("Warning", "No");
  scene.app.answers().add("Warning", "Yes");
  auto w = open();
  w->btnCancelClick(&w->btnCancel);
  EXPECT_EQ(host.closes, 0);
  w->btnNextClick(&w->btnNext);
  w->btnCancelClick(&w->btnCancel);
  EXPECT_EQ(host.closes, 1);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Cancel the Firmware update ?", "Cancel the Firmware update ?"}));
}

// The whole normal run: confirmation, Waiting with the main window's update
// started and its progress mirrored, Complete once the update succeeded
// with the next-logon run registered, then the restart.
TEST_F(Wizard, UpdateRunsToCompleteAndRegistersTheVerificationRun) {
  scene.app.answers().add("Warning", "No");
  scene.app.answers().add("Warning", "Yes");
  auto w = open();
  w->btnNextClick(&w->btnNext);
  // No keeps Select drive and must not start the main window's update.
  w->btnNextClick(&w->btnNext);  // answered No
  EXPECT_EQ(w->page, Page::SelectDrive);
  EXPECT_EQ(host.updates, 0);
  w->btnNextClick(&w->btnNext);  // answered Yes
  ASSERT_EQ(w->page, Page::Waiting);
  EXPECT_EQ(boxes().back(),
            "The firmware of the selected drive will now be updated to version KQ27.\n\nContinue with the update ?");
  EXPECT_EQ(host.updates, 1);
  EXPECT_EQ(std::make_pair(w->pbar.max, w->pbar.step), std::make_pair(360, 1));
  EXPECT_TRUE(w->pbar.visible);
  EXPECT_FALSE(w->btnNext.visible || w->btnBack.visible || w->btnCancel.visible);
  EXPECT_EQ(w->cursor, ui::Cursor::HourGlass);

  // While updatedOnce is false, a tick only mirrors progress: the page stays and nothing is
  // registered yet.
  w->tmrT1Timer(&w->tmrT1);
  EXPECT_EQ(w->pbar.position, 120);
  EXPECT_EQ(w->page, Page::Waiting);
  EXPECT_FALSE(runOnce());

  host.done = true;
  w->tmrT1Timer(&w->tmrT1);
  ASSERT_EQ(w->page, Page::Complete);
  // The registered command is the program path, the flag, the selected index 1 and the new
  // revision KQ27, in the form that verificationRun parses.
  EXPECT_EQ(runOnce(), "C:\\Tools\\update.exe /ORVANECHECK 1 KQ27");
  EXPECT_EQ(w->btnCancel.caption.str(), "&Shut Down");
  EXPECT_TRUE(w->btnCancel.visible && w->btnCancel.enabled);
  EXPECT_EQ(w->cursor, ui::Cursor::Default);

  w->btnCancelClick(&w->btnCancel);
  // Shut Down asks the session for one forced reboot.
  const std::vector<sim::SessionRequest> restart = {{platform::kEwxReboot | platform::kEwxForce, true}};
  EXPECT_EQ(scene.machine->sessionRequests(), restart);
  EXPECT_EQ(w->page, Page::Complete);
}

TEST_F(Wizard, ARefusedRestartIsReportedAndThePageStays) {
  // The session refuses to exit; the queued "OK" answers the box reporting the failed reboot.
  scene.machine->sessionAcceptsExit = false;
  scene.app.answers().add("Warning", "Yes");
  scene.app.answers().add("Warning", "OK");
  auto w = open();
  w->btnNextClick(&w->btnNext);
  w->btnNextClick(&w->btnNext);
  host.done = true;
  w->tmrT1Timer(&w->tmrT1);
  ASSERT_EQ(w->page, Page::Complete);
  w->btnCancelClick(&w->btnCancel);
  EXPECT_EQ(boxes().back(), "The application was unable to reboot the computer. Please reboot your computer manually.");
  EXPECT_EQ(w->page, Page::Complete);
}

// The verification run from the command line and its verdicts.
TEST_F(Wizard, VerificationRunShowsItsVerdict) {
  // A missing verdict means the arguments must be treated as a normal start on Welcome.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<Verdict> verdict;  // none: a normal start
  };
  // Indices that are hex, negative, past the int range or beyond the two drives give NoDrive; a
  // wrong flag case or argument count is a normal start.
  const Case cases[] = {
      {"match", {"/ORVANECHECK", "0", "KQ27"}, Verdict::Match},
      {"blanks trimmed", {"/ORVANECHECK", "0", "  KQ27 "}, Verdict::Match},
      {"other revision", {"/ORVANECHECK", "1", "KQ27"}, Verdict::Mismatch},
      {"index beyond the list", {"/ORVANECHECK", "2", "KQ27"}, Verdict::NoDrive},
      {"negative index", {"/ORVANECHECK", "-1", "KQ27"}, Verdict::NoDrive},
      {"not a decimal index", {"/ORVANECHECK", "0x1", "KQ27"}, Verdict::NoDrive},
      {"index past int", {"/ORVANECHECK", "99999999999", "KQ27"}, Verdict::NoDrive},
      {"lower case", {"/orvanecheck", "0", "KQ27"}, std::nullopt},
      {"two parameters", {"/ORVANECHECK", "0"}, std::nullopt},
      {"four parameters", {"/ORVANECHECK", "0", "KQ27", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Resets the shared host before each case so that no case depends on the selection an earlier
    // case left behind.
    host.selected = 1;
    auto w = open(c.arguments);
    EXPECT_EQ(w->verdict, c.verdict) << c.name;
    if (!c.verdict) {
      EXPECT_EQ(w->page, Page::Welcome) << c.name;
      continue;
    }
    EXPECT_EQ(w->page, Page::Result) << c.name;
    // Match shows the check and the success text; both failures show the red cross, and only
    // Mismatch adds the memo naming the two revisions.
    const bool match = c.verdict == Verdict::Match;
    EXPECT_EQ(w->lblMessage.caption.str(), match ? wizard::kSuccessText : wizard::kFailureText) << c.name;
    EXPECT_EQ(std::make_pair(w->lblMessage.left, w->lblMessage.top), std::make_pair(195, 30)) << c.name;
    EXPECT_EQ(w->imgCheck.visible, match) << c.name;
    EXPECT_EQ(w->imgRedx.visible, !match) << c.name;
    EXPECT_EQ(w->memShowMsg.visible, c.verdict == Verdict::Mismatch) << c.name;
    EXPECT_EQ(w->btnNext.caption.str(), "&Finished") << c.name;
    EXPECT_FALSE(w->btnCancel.enabled) << c.name;
  }
  // Drive 1 reports KQ26 against the expected KQ27, so the memo names both revisions over two
  // lines.
  auto w = open({"/ORVANECHECK", "1", "KQ27"});
  EXPECT_EQ(w->memShowMsg.lines, (std::vector<std::string>{"The firmware version reported by the drive KQ26 does",
                                                           "not match the expected version(KQ27)."}));
}

TEST_F(Wizard, ResultGoesBackToSelectDriveOrFinishes) {
  // Back on Result enters Select drive, whose row hides the verdict images.
  auto w = open({"/ORVANECHECK", "0", "KQ27"});
  w->btnBackClick(&w->btnBack);
  EXPECT_EQ(w->page, Page::SelectDrive);
  EXPECT_FALSE(w->imgCheck.visible);
  auto again = open({"/ORVANECHECK", "0", "KQ27"});
  // Finished closes the main window; the first form was never closed, so the count is exactly 1.
  again->btnNextClick(&again->btnNext);
  EXPECT_EQ(host.closes, 1);
}

}  // namespace
}  // namespace zeffra
