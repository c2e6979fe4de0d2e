/*
 * Tests of the result windows. Each dialog is built by makeResult inside a fresh DialogScene,
 * shown modally, and driven by a callback posted into its first message round. Afterwards the test
 * checks that the window closed, that it is hidden, and which restart requests the simulated
 * machine's session recorded. Separate tests close TReboot unattended through a close timer that
 * looks for the localized caption, check close boxes and always-on-top display, and show TShortMsg
 * without blocking.
 */
#include "dialogs/result_dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/test_support.h"
#include "platform/session.h"

namespace zeffra {
namespace {

using testing::DialogScene;

// The flags every restart request must carry, reboot combined with force; recorded requests are
// compared against them.
constexpr std::uint32_t kForcedReboot = platform::kEwxReboot | platform::kEwxForce;

// Builds a dialog by class name and runs its language step. TfrmRestart has no language step, and
// any name not listed, "TShortMsg" included, yields a TShortMsg.
std::unique_ptr<ui::Form> makeResult(const std::string& dialog, ui::Form* owner, int language = 0) {
  if (dialog == "TReboot") {
    auto d = std::make_unique<TReboot>(owner);
    d->ApplyLanguage(language);
    return d;
  }
  if (dialog == "TRebootPelcor") {
    auto d = std::make_unique<TRebootPelcor>(owner);
    d->ApplyLanguage(language);
    return d;
  }
  if (dialog == "TfrmRestart") return std::make_unique<TfrmRestart>(owner);
  if (dialog == "TMostUpdate") {
    auto d = std::make_unique<TMostUpdate>(owner);
    d->ApplyLanguage(language);
    return d;
  }
  if (dialog == "TNoProperDrive") {
    auto d = std::make_unique<TNoProperDrive>(owner);
    d->ApplyLanguage(language);
    return d;
  }
  if (dialog == "TInvalidUser") {
    auto d = std::make_unique<TInvalidUser>(owner);
    d->ApplyLanguage(language);
    return d;
  }
  return std::make_unique<TShortMsg>(owner);
}

// One press and whether it must lead to a restart request.
struct ButtonCase {
  std::string dialog;
  std::string button;  // empty: Enter
  bool restarts;
};

// "Later" and "OK" close the window without a system call; "Now",
// "Restart" and "Reboot" (and Enter, which presses them) ask for one
// forced restart, and the window closes.
TEST(ResultDialogs, ButtonsCloseAndRestart) {
  const std::vector<ButtonCase> cases = {
      {"TReboot", "cmdRebootLater", false},       {"TReboot", "cmdRebootNow", true},
      {"TReboot", "", true},                      {"TfrmRestart", "cmdRebootLater", false},
      {"TfrmRestart", "cmdRebootNow", true},      {"TfrmRestart", "", true},
      {"TRebootPelcor", "cmdRebootPelcorNow", true}, {"TRebootPelcor", "", true},
      {"TMostUpdate", "cmdOK", false},            {"TMostUpdate", "", false},
      {"TNoProperDrive", "cmdOK", false},         {"TNoProperDrive", "", false},
      {"TInvalidUser", "cmdOK", false},           {"TInvalidUser", "", false},
  };
  // Each case runs in all three languages, since the language step must not change what a button
  // does.
  for (int language : {0, 1, 2}) {
    for (const ButtonCase& c : cases) {
      // A fresh scene per case keeps one case's recorded session requests out of the next.
      DialogScene scene;
      auto form = makeResult(c.dialog, &scene.main, language);
      bool closedByButton = false;
      scene.runModal(*form, [&] {
        if (c.button.empty()) {
          // keyDown reports whether the form took the key; Enter must be handled even on windows
          // whose only button is OK.
          EXPECT_TRUE(form->keyDown(ui::kKeyReturn));
        } else {
          static_cast<ui::Button*>(form->find(c.button))->click();
        }
        // Read inside the callback, right after the press, so it proves that the press itself set
        // a modal result.
        closedByButton = form->modalResult != ui::ModalResult::None;
      });
      const std::string where = c.dialog + " " + (c.button.empty() ? "Enter" : c.button);
      EXPECT_TRUE(closedByButton) << where;
      EXPECT_FALSE(form->visible) << where;
      // A restarting case expects exactly one request with the forced-reboot flags; any other case
      // expects none.
      const auto expected = c.restarts ? std::vector<sim::SessionRequest>{{kForcedReboot, true}}
                                       : std::vector<sim::SessionRequest>{};
      EXPECT_EQ(scene.machine->sessionRequests(), expected) << where;
    }
  }
}

// A refused restart is not reported: the window closes all the same.
TEST(ResultDialogs, RefusedRestartStillCloses) {
  // The simulated session refuses to exit, yet the window must still hide and exactly one request
  // must be recorded.
  DialogScene scene(nlohmann::json{{"session", {{"acceptsExit", false}}}});
  TReboot dlg(&scene.main);
  dlg.ApplyLanguage(0);
  scene.runModal(dlg, [&] { dlg.cmdRebootNow.click(); });
  EXPECT_FALSE(dlg.visible);
  ASSERT_EQ(scene.machine->sessionRequests().size(), 1u);
}

// Unattended: no button shows, and the main window's close timer closes the
// window by the caption makeUnattended() names - the localized one, so the
// window is found in every language. Nothing restarts.
TEST(Reboot, UnattendedClosesThroughTheCloseTimerInEveryLanguage) {
  const std::vector<std::pair<int, std::string>> languages = {
      {0, "Reboot Warning"}, {1, "重新啟動警告"}, {2, "再起動警告"}};
  for (const auto& [language, caption] : languages) {
    DialogScene scene;
    TReboot dlg(&scene.main);
    dlg.ApplyLanguage(language);
    std::string closeCaption = dlg.makeUnattended();
    EXPECT_EQ(closeCaption, caption);
    EXPECT_FALSE(dlg.cmdRebootLater.visible);
    EXPECT_FALSE(dlg.cmdRebootNow.visible);
    // With no buttons and no close box, only a close from outside by caption can end the modal
    // loop.
    EXPECT_FALSE(dlg.hasCloseBox());

    // Plays the main window's close timer. It disables itself first, so it fires once, then finds
    // the window by the returned caption and closes it.
    ui::Timer tmrCloseMsg("tmrCloseMsg");
    tmrCloseMsg.interval = 5000;
    int found = 0;
    tmrCloseMsg.onTimer = [&](ui::Component*) {
      tmrCloseMsg.enabled = false;
      if (ui::WindowHandle w = scene.app.findWindow(closeCaption)) {
        ++found;
        scene.app.closeWindow(w);
      }
    };
    const auto shownAt = ui::Application::now();
    dlg.showModal();
    EXPECT_EQ(found, 1) << caption;
    // The window can only close after the timer's interval, so at least 5000 ms pass between
    // showing and returning; no restart is requested.
    EXPECT_GE(ui::Application::now() - shownAt, std::chrono::milliseconds(5000)) << caption;
    EXPECT_FALSE(dlg.visible) << caption;
    EXPECT_TRUE(scene.machine->sessionRequests().empty()) << caption;
  }
}

// Which dialogs have a title-bar close box, and that each one is on top while shown. A Cancel
// result set from the callback ends every modal loop without any button.
TEST(ResultDialogs, ShownTopMostAndCloseBoxes) {
  struct Case {
    std::string dialog;
    bool closeBox;
  };
  const std::vector<Case> cases = {{"TReboot", false},     {"TRebootPelcor", false},  {"TfrmRestart", true},
                                   {"TMostUpdate", true},  {"TNoProperDrive", true}, {"TInvalidUser", true},
                                   {"TShortMsg", false}};
  for (const Case& c : cases) {
    DialogScene scene;
    auto form = makeResult(c.dialog, &scene.main);
    EXPECT_EQ(form->hasCloseBox(), c.closeBox) << c.dialog;
    bool topMost = false;
    scene.runModal(*form, [&] {
      topMost = form->topMost();
      form->modalResult = ui::ModalResult::Cancel;
    });
    EXPECT_TRUE(topMost) << c.dialog;
    EXPECT_TRUE(scene.machine->sessionRequests().empty()) << c.dialog;
  }
}

// TShortMsg is shown without blocking, is there while the slow step runs,
// and goes with its destruction.
TEST(ShortMsg, ShownWhileTheSlowStepRuns) {
  DialogScene scene;
  auto dlg = ui::newForm<TShortMsg>(&scene.main);
  dlg->show();
  // One round of messages lets the window appear before it is looked up by caption.
  scene.app.processMessages();
  const ui::WindowHandle window = scene.app.findWindow("Please wait...");
  EXPECT_EQ(window, dlg->handle());
  EXPECT_TRUE(dlg->topMost());
  EXPECT_EQ(dlg->Label1.caption.str(), "Creating service and scanning port, please wait ...");
  // Destroying the form removes its window; the next round of messages lets that take effect
  // before the lookup.
  dlg.reset();
  scene.app.processMessages();
  EXPECT_FALSE(scene.app.findWindow("Please wait..."));
}

}  // namespace
}  // namespace zeffra
