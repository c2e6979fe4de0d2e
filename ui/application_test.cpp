/*
 * Exercises the application loop and its controls on the machine's clock, through the UiTest
 * fixture's app, elapsed() and traced(type) helpers. Each test builds forms, timers and answer
 * scripts, runs run(), showModal(), messageBox() or single processMessages() rounds, and then
 * checks the results, the machine time spent and the trace lines. Times are compared exactly in
 * milliseconds, so they show when each timer or close request happened. The last tests use their
 * own backend, application and renderer and do not use the fixture's application.
 */
#include "ui/application.h"

#include "platform/pump.h"
#include "ui/test_support.h"

#include <gmock/gmock.h>
#include <string>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zeffra::ui::testing {
namespace {

using ::testing::ElementsAre;

// ---- Timers ----

TEST_F(UiTest, TimersFireInOrderOfDueTimeAndRepeat) {
  // Each entry pairs a timer's name with the machine time of its firing; the seventh entry ends
  // the loop so the expected list is complete.
  std::vector<std::pair<std::string, long long>> log;
  Timer slow("slow"), fast("fast"), alsoFast("alsoFast"), off("off");
  const auto record = [&](Component* sender) {
    log.emplace_back(sender->name, elapsed().count());
    if (log.size() == 7) app.terminate();
  };
  // One handler serves every timer and tells them apart by sender->name; `off` gets it too, which
  // shows that a disabled timer never fires.
  for (Timer* t : {&slow, &fast, &alsoFast, &off}) t->onTimer = record;
  off.enabled = false;
  slow.interval = 250;
  fast.interval = 100;
  alsoFast.interval = 100;  // started after `fast`: fires after it when both are due

  // Expected order: fast and alsoFast at 100, again at 200, slow at 250, then fast and alsoFast at
  // 300, which is the seventh firing and calls terminate().
  app.run();

  EXPECT_THAT(log, ElementsAre(std::pair<std::string, long long>{"fast", 100}, std::pair<std::string, long long>{"alsoFast", 100},
                               std::pair<std::string, long long>{"fast", 200}, std::pair<std::string, long long>{"alsoFast", 200},
                               std::pair<std::string, long long>{"slow", 250}, std::pair<std::string, long long>{"fast", 300},
                               std::pair<std::string, long long>{"alsoFast", 300}));
}

// Timer t is armed at 0 and due at 1000; after 600 ms, switching it off and on re-arms it from
// now, so it is due at 600 + 1000 = 1600. The 5000 ms stop timer only ends run() after that.
TEST_F(UiTest, SwitchingATimerOnStartsItsCountAnew) {
  Timer t;
  t.interval = 1000;
  std::vector<long long> fired;
  t.onTimer = [&](Component*) {
    fired.push_back(elapsed().count());
    // Switching the timer off inside its own handler keeps it from firing again at 2600.
    t.enabled = false;  // one shot, as a close timer
  };
  platform::clock().sleepFor(600ms);
  t.enabled = false;
  t.enabled = true;  // restarts: due 1000 ms from now
  Timer stop;
  stop.interval = 5000;
  stop.onTimer = [&](Component*) { app.terminate(); };
  app.run();
  EXPECT_THAT(fired, ElementsAre(1600));
}

// ---- Message boxes and the answer script ----

TEST_F(UiTest, ScriptAnswersMessageBoxesInOrderAndRepeatsTheLast) {
  std::string error;
  // Script entries for the same caption are used in order, and the last one keeps answering, so
  // the third Warning box also gets Yes. Answer names ignore case, as "yes" shows.
  ASSERT_TRUE(app.answers().parse("Warning=No;Warning=yes;Error ...=Cancel", error)) << error;

  EXPECT_EQ(app.messageBox("first", "Warning", kMbYesNo | kMbIconInformation | kMbTopMost), ModalResult::No);
  EXPECT_EQ(app.messageBox("second", "Warning", kMbYesNo), ModalResult::Yes);
  EXPECT_EQ(app.messageBox("third", "Warning", kMbYesNo), ModalResult::Yes);
  EXPECT_EQ(app.messageBox("refused", "Error ...", kMbOkCancel | kMbIconError), ModalResult::Cancel);
  // No answer in the script and nothing that could close it: the default
  // button answers.
  EXPECT_EQ(app.messageBox("unscripted", "Information", kMbYesNo | kMbDefButton2), ModalResult::No);

  const auto messages = traced("message");
  ASSERT_EQ(messages.size(), 5u);
  // A trace line holds the caption, the text, the button captions in display order and the answer
  // name.
  EXPECT_EQ(messages[0], (nlohmann::json{{"type", "message"},
                                         {"caption", "Warning"},
                                         {"text", "first"},
                                         {"buttons", {"Yes", "No"}},
                                         {"answer", "No"}}));
  EXPECT_EQ(messages[3]["buttons"], (nlohmann::json{"OK", "Cancel"}));
  EXPECT_EQ(messages[4]["answer"], "No");
  // Scripted answers and default-button answers are given within rounds, so no machine time
  // passes.
  EXPECT_EQ(elapsed(), 0ms);  // nothing waited
}

// One unattended box: its flags, the result the close request should give, and the machine time
// when it should be gone.
struct CloseCase {
  unsigned flags;
  ModalResult expected;
  long long closedAfterMs;  // machine time until the box went
};

class CloseTimer : public UiTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTimer, FindsTheBoxByCaptionAndClosesIt) {
  const CloseCase c = GetParam();
  // A second shown window checks that findWindow picks the box by caption and not just the front
  // window, and that closing the box leaves this window alone.
  TestDialog other("Other window");
  other.show();
  Timer tmrCloseMsg;
  tmrCloseMsg.enabled = false;
  tmrCloseMsg.interval = 2000;
  int closes = 0;
  // Fires once, 2000 ms after the box opens, and sends a close request to whatever window is
  // captioned "warning".
  tmrCloseMsg.onTimer = [&](Component*) {
    tmrCloseMsg.enabled = false;
    ++closes;
    app.closeWindow(app.findWindow("warning"));  // the platform's search ignores case
  };
  tmrCloseMsg.enabled = true;
  EXPECT_EQ(app.messageBox("Closes itself", "Warning", c.flags), c.expected);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(elapsed().count(), c.closedAfterMs);
  EXPECT_TRUE(other.visible);
  EXPECT_EQ(app.findWindow("Other window"), other.handle());
  // Once answered, the box is no longer in the window list.
  EXPECT_FALSE(app.findWindow("Warning"));
}

// OK-only gives Ok and OK/Cancel gives Cancel at the close request. Yes/No ignores the close and
// is answered Yes by its default button once nothing else can happen, still at 2000 ms.
INSTANTIATE_TEST_SUITE_P(
    UnattendedBoxes, CloseTimer,
    ::testing::Values(CloseCase{kMbOk | kMbIconInformation, ModalResult::Ok, 2000},
                      CloseCase{kMbOkCancel, ModalResult::Cancel, 2000},
                      // A Yes/No box ignores the close request; once nothing
                      // else can happen, its default button answers.
                      CloseCase{kMbYesNo, ModalResult::Yes, 2000}));

TEST_F(UiTest, ModalDialogsAreAnsweredByScriptTimerOrDefaultButton) {
  std::string error;
  ASSERT_TRUE(app.answers().parse("Scripted=cancel", error));

  TestDialog scripted("Scripted");
  // The script answers Cancel by name, and the dialog is hidden after it returns.
  EXPECT_EQ(scripted.showModal(), ModalResult::Cancel);
  EXPECT_FALSE(scripted.visible);

  TestDialog unanswered("Unanswered");
  // The trace records the answer as "Update", the default button's caption without '&'.
  EXPECT_EQ(unanswered.showModal(), ModalResult::Ok);  // its default button, "&Update"

  // The unattended variant: both buttons hidden, only a close request ends it.
  TestDialog unattended("Warning");
  unattended.cmdOK.visible = false;
  unattended.cmdCancel.visible = false;
  bool answer = true;  // preset by the caller
  // These handlers show whether a button was pressed. `answer` stays true after the close request,
  // because closing the window presses neither button.
  unattended.cmdOK.onClick = [&](Component*) { answer = true; };
  unattended.cmdCancel.onClick = [&](Component*) { answer = false; };
  Timer tmrCloseMsg;
  tmrCloseMsg.interval = 3000;
  tmrCloseMsg.onTimer = [&](Component*) {
    tmrCloseMsg.enabled = false;
    app.closeWindow(app.findWindow("Warning"));
  };
  // The timer's close request at 3000 ms ends the dialog with Cancel, the result a closed modal
  // form gets.
  EXPECT_EQ(unattended.showModal(), ModalResult::Cancel);
  EXPECT_TRUE(answer);
  EXPECT_EQ(elapsed(), 3000ms);

  // Hidden buttons and no timer: nothing can answer, so the window is closed.
  TestDialog stuck("Stuck");
  stuck.cmdOK.visible = false;
  stuck.cmdCancel.visible = false;
  // No script entry, no visible button and no timer: the loop closes the window at once, with
  // Cancel.
  EXPECT_EQ(stuck.showModal(), ModalResult::Cancel);

  const auto messages = traced("message");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["answer"], "Cancel");
  EXPECT_EQ(messages[1], (nlohmann::json{{"type", "message"},
                                         {"caption", "Unanswered"},
                                         {"text", "Click the Update button to start the Update."},
                                         {"buttons", {"&Update", "Cancel"}},
                                         {"answer", "Update"}}));
  // Hidden buttons are left out of the record, so the list is empty.
  EXPECT_EQ(messages[2]["buttons"], nlohmann::json::array());
  EXPECT_EQ(messages[2]["answer"], "Cancel");
}

TEST_F(UiTest, CloseQueryCanKeepAModalDialogOpenUntilItAllows) {
  TestDialog dlg("Careful");
  int asked = 0;
  // The first close query refuses and the second allows.
  dlg.onCloseQuery = [&](Component*, bool& canClose) { canClose = ++asked >= 2; };
  // The first click is refused by onCloseQuery, so the dialog stays open.
  app.post([&] { dlg.cmdOK.click(); });  // refused
  // This posts the second click from inside posted work, so it runs in a later round, after the
  // refused one, and gets the second close query.
  app.post([&] { app.post([&] { dlg.cmdOK.click(); }); });
  EXPECT_EQ(dlg.showModal(), ModalResult::Ok);
  EXPECT_EQ(asked, 2);
}

// ---- Keyboard ----

TEST_F(UiTest, EnterPressesTheDefaultButtonAndEscapeTheCancelButton) {
  struct Case {
    const char* what;
    int key;
    ShiftState shift;
    std::function<void(TestDialog&)> setUp;
    // handled is what keyDown reports; None in expected means the key left the dialog open.
    ModalResult expected;  // None: the window stays open
    bool handled;
  };
  // Only the middle flag is set, so this is Alt by itself.
  const ShiftState alt{false, true, false};
  const Case cases[] = {
      {"Enter", kKeyReturn, {}, nullptr, ModalResult::Ok, true},
      {"Escape", kKeyEscape, {}, nullptr, ModalResult::Cancel, true},
      {"Escape turned off", kKeyEscape, {}, [](TestDialog& d) { d.acceptEscape = false; }, ModalResult::None, false},
      {"Escape without a cancel button", kKeyEscape, {}, [](TestDialog& d) { d.cmdCancel.isCancel = false; },
       ModalResult::None, false},
      {"Enter on a disabled default button", kKeyReturn, {}, [](TestDialog& d) { d.cmdOK.enabled = false; },
       ModalResult::None, false},
      {"Enter taken by the form's key handler", kKeyReturn, {},
       [](TestDialog& d) {
         d.keyPreview = true;
         // With keyPreview set, the form's handler sees the key first and sets it to 0, so no
         // button gets it. keyDown still reports the key as handled.
         d.onKeyDown = [](Component*, int& key, ShiftState) { key = 0; };
       },
       ModalResult::None, true},
      {"Alt+F4 with a close box", kKeyF4, alt, nullptr, ModalResult::Cancel, true},
      {"Alt+F4 without Close in the system menu", kKeyF4, alt,
       [](TestDialog& d) {
         // Removes two system-menu items so that the menu has no Close entry, as the case name
         // says.
         d.removeSystemMenuItem(5);
         d.removeSystemMenuItem(5);
       },
       ModalResult::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDialog dlg(c.what);
    if (c.setUp) c.setUp(dlg);
    bool handled = false;
    // Presses the key inside the modal loop. If the dialog is still open afterwards,
    // endModal(None) ends it, so showModal returns None instead of waiting.
    app.post([&] {
      handled = dlg.keyDown(c.key, c.shift);
      if (dlg.modalResult == ModalResult::None) app.endModal(dlg.handle(), ModalResult::None, "test");
    });
    EXPECT_EQ(dlg.showModal(), c.expected);
    EXPECT_EQ(handled, c.handled);
  }
}

// ---- Trace ----

TEST_F(UiTest, TraceRecordsShownWindowsTheirChangesAndMessages) {
  TestDialog main("Zeffra(1.00)");
  main.Label1.caption = "Message";
  main.show();
  // The first round after show() records the "shown" line with every control's state.
  app.processMessages();
  main.Label1.caption = "Programming .";
  main.cmdOK.enabled = false;
  // The caption and enabled changes since the last round give one "changed" line.
  app.processMessages();
  app.processMessages();  // nothing new: no line
  app.messageBox("Done", "Information", kMbOk | kMbIconInformation);
  main.hide();

  const auto lines = platform::trace::captured();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["type"], "window");
  EXPECT_EQ(lines[0]["event"], "shown");
  EXPECT_EQ(lines[0]["caption"], "Zeffra(1.00)");
  EXPECT_EQ(lines[0]["controls"]["Label1"],
            (nlohmann::json{{"kind", "label"}, {"text", "Message"}, {"visible", true}, {"enabled", true}}));
  EXPECT_EQ(lines[0]["controls"]["cmdOK"]["kind"], "button");
  EXPECT_EQ(lines[1]["event"], "changed");
  EXPECT_EQ(lines[1]["controls"]["Label1"]["text"], "Programming .");
  EXPECT_EQ(lines[1]["controls"]["cmdOK"]["enabled"], false);
  EXPECT_EQ(lines[2]["type"], "message");
  EXPECT_EQ(lines[2]["answer"], "OK");
  // The hidden line has only the type, the event and the caption, with no controls.
  EXPECT_EQ(lines[3], (nlohmann::json{{"type", "window"}, {"event", "hidden"}, {"caption", "Zeffra(1.00)"}}));
}

// The trace file keeps a window's controls in the order the window declares
// them (Label1, cmdOK, cmdCancel), and each control's fields in a fixed order.
TEST_F(UiTest, TraceFileListsControlsInDeclarationOrder) {
  // The process id in the file name keeps parallel runs from writing to the same file.
  const auto path = std::filesystem::temp_directory_path() / ("zeffra-ui-trace-order.jsonl." + std::to_string(::getpid()));
  std::filesystem::remove(path);
  ASSERT_TRUE(platform::trace::open(path.string()));
  TestDialog main("Zeffra(1.00)");
  main.show();
  app.processMessages();
  main.hide();
  platform::trace::close();

  std::ifstream in(path);
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  // ordered_json keeps the keys in the order the file has them, so the checks below see the order
  // as written.
  const auto line = nlohmann::ordered_json::parse(first);
  std::vector<std::string> names;
  for (const auto& [name, control] : line["controls"].items()) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("Label1", "cmdOK", "cmdCancel"));
  std::vector<std::string> fields;
  for (const auto& [field, value] : line["controls"]["Label1"].items()) fields.push_back(field);
  EXPECT_THAT(fields, ElementsAre("kind", "text", "visible", "enabled"));
  std::vector<std::string> top;
  for (const auto& [field, value] : line.items()) top.push_back(field);
  EXPECT_THAT(top, ElementsAre("type", "event", "caption", "controls"));
  std::filesystem::remove(path);
}

TEST_F(UiTest, BroadcastReachesHiddenFormsUntilOneAnswers) {
  TestDialog first("First"), second("Second"), third("Third");
  std::vector<std::string> seen;
  // Builds a handler that logs which form saw the message. Forms built with answers=true answer
  // any kMessagePowerBroadcast whose wParam is not 2.
  const auto handler = [&](bool answers) {
    return [&, answers](Form& form, WindowMessage& message) {
      if (message.id != kMessagePowerBroadcast) return;
      seen.push_back(form.caption);
      if (answers && message.wParam != 2) {
        message.result = 0x424D5144;
        message.handled = true;
      }
    };
  };
  first.onMessage = handler(false);
  second.onMessage = handler(true);
  third.onMessage = handler(true);
  // Only Second is shown; First and Third stay hidden, but the broadcast still reaches them.
  second.show();
  WindowMessage query{kMessagePowerBroadcast, 0};
  EXPECT_TRUE(app.broadcast(query));
  EXPECT_EQ(query.result, 0x424D5144);
  WindowMessage failed{kMessagePowerBroadcast, 2};
  EXPECT_FALSE(app.broadcast(failed));
  // The first broadcast stops at Second, which answers. The second has wParam 2, which nobody
  // answers, so it visits all three in turn and returns false.
  EXPECT_THAT(seen, ElementsAre("First", "Second", "First", "Second", "Third"));
}

// ---- The loop ends by itself ----

TEST_F(UiTest, RunEndsWhenNobodyIsWatching) {
  // The main window has a timer that ticks for ever without changing
  // anything; the script presses its button once; then the window is closed.
  std::string error;
  // Presses the main form's Update button once, by its caption.
  ASSERT_TRUE(app.answers().parse("Main=Update", error));
  auto& main = app.createForm<TestDialog>("Main");
  int updates = 0;
  main.cmdOK.onClick = [&](Component*) { ++updates; };
  Timer tick;
  tick.interval = 1000;
  int ticks = 0;
  tick.onTimer = [&](Component*) { ++ticks; };

  app.run();

  EXPECT_TRUE(app.terminated());
  EXPECT_EQ(updates, 1);
  // The tick timer runs all the time but changes nothing visible. The loop must wait at least
  // kQuietHorizon (60 s) before giving up on it, and the test allows up to 2 * 60 + 2 = 122 s.
  EXPECT_GE(elapsed(), kQuietHorizon);
  EXPECT_LE(elapsed(), 2 * kQuietHorizon + 2s);
  EXPECT_GE(ticks, 2);
}

TEST_F(UiTest, RunEndsWhenNothingIsShownAndNothingCanHappen) {
  // No shown form, no timer and no posted work: run() ends by itself without ever showing a
  // window.
  app.createForm<TestDialog>("Hidden main window");
  app.showMainForm = false;
  app.run();
  EXPECT_TRUE(app.terminated());
  EXPECT_TRUE(traced("window").empty());
}

TEST_F(UiTest, ClosingTheMainFormEndsTheLoopAndAFreedFormIsDestroyed) {
  auto& main = app.createForm<TestDialog>("Main");
  auto& wizard = app.createForm<TestDialog>("Wizard");
  bool wizardDestroyed = false;
  // CloseAction::Free makes closing the wizard destroy it, which runs onDestroy.
  wizard.onClose = [](Component*, CloseAction& action) { action = CloseAction::Free; };
  wizard.onDestroy = [&](Component*) {
    wizardDestroyed = true;
    // The loop ends through terminate() here, not through the main form closing, which is why main
    // is still visible afterwards.
    app.terminate();
  };
  main.onShow = [&](Component*) { wizard.show(); };
  app.post([&] { wizard.close(); });
  app.run();
  EXPECT_TRUE(wizardDestroyed);
  EXPECT_TRUE(main.visible);
}

// ---- The message pump ----

TEST_F(UiTest, ProcessMessagesIsThePumpDuringWaitsOnTheInterfaceThread) {
  // Installs processMessages() as the platform pump, so platform::processMessages() on this thread
  // runs a round.
  app.initialize();
  bool posted = false;
  app.post([&] { posted = true; });
  Timer progress;
  progress.interval = 100;
  std::vector<long long> ticks;
  progress.onTimer = [&](Component*) { ticks.push_back(elapsed().count()); };

  // A wait that sleeps in slices on the clock and lets messages run.
  const auto end = platform::clock().now() + 1s;
  while (platform::clock().now() < end) {
    platform::clock().sleepFor(30ms);
    platform::processMessages();
  }
  EXPECT_TRUE(posted);
  EXPECT_THAT(ticks, ElementsAre(120, 240, 360, 480, 600, 720, 840, 960));

  // A timer that fell far behind fires once, not once per missed interval.
  platform::clock().sleepFor(10s);
  platform::processMessages();
  EXPECT_EQ(ticks.size(), 9u);

  // Other threads do not run the pump.
  std::thread other([] { platform::processMessages(); });
  other.join();
  EXPECT_EQ(ticks.size(), 9u);
}

// ---- Printing ----

TEST(HeadlessPrinting, DescribesWindowsChangesAndMessageBoxes) {
  // A simulated machine built from empty JSON and installed as the backend gives this test its own
  // clock, apart from the UiTest fixture.
  auto machine = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend(*machine);
  platform::ScopedBackend scoped(backend);
  std::ostringstream out;
  HeadlessOptions options;
  options.print = true;
  options.out = &out;
  Application app(std::make_unique<HeadlessRenderer>(options));
  std::string error;
  ASSERT_TRUE(app.answers().parse("Warning=Yes", error));

  TestDialog dlg("Firmware Updater");
  dlg.show();
  dlg.Label1.caption = "Tray In ...";
  dlg.cmdCancel.visible = false;
  app.processMessages();
  app.messageBox("Please push the tray in.\nThen continue ?", "Warning", kMbYesNo | kMbIconInformation);
  dlg.hide();

  // The first block lists every control. The second lists only the controls that changed since, so
  // cmdOK is absent. The message block shows the icon, one line per line of text, the buttons, and
  // the answer with its source.
  EXPECT_EQ(out.str(),
            "[window] \"Firmware Updater\"\n"
            "    Label1: Click the Update button to start the Update.\n"
            "    cmdOK: [ Update ]\n"
            "    cmdCancel: [ Cancel ]\n"
            "[window] \"Firmware Updater\"\n"
            "    Label1: Tray In ...\n"
            "    cmdCancel: (hidden)\n"
            "[message] \"Warning\" (information)\n"
            "    Please push the tray in.\n"
            "    Then continue ?\n"
            "    [ Yes ] [ No ]\n"
            "    -> Yes (answer script)\n"
            "[window] \"Firmware Updater\" closed\n");
}

// ---- Renderer selection ----

class FakeRenderer final : public Renderer {
 public:
  std::string name() const override { return "fake"; }
  void wake() override {}
  void idle(const IdleState&) override {}
  TextSize measureText(const Font&, std::string_view) override { return {}; }
};

// Saves and clears the four variables that choose a renderer, then restores them at the end so
// other tests see the environment as before.
TEST(RendererSelection, HeadlessUnlessADisplayAndARegisteredRenderer) {
  struct Env {
    const char* name;
    std::string saved;
    bool had;
  };
  std::vector<Env> env;
  for (const char* name : {"ZEFFRA_UI", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    env.push_back({name, v ? v : "", v != nullptr});
    unsetenv(name);
  }
  setRendererFactory([] { return std::make_unique<FakeRenderer>(); });

  // With no display variable set, the registered factory is not used.
  EXPECT_EQ(makeRenderer()->name(), "headless");  // no display
  setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(makeRenderer()->name(), "fake");
  // ZEFFRA_UI=headless takes precedence over a set DISPLAY.
  setenv("ZEFFRA_UI", "headless", 1);
  EXPECT_EQ(makeRenderer()->name(), "headless");
  unsetenv("ZEFFRA_UI");
  unsetenv("DISPLAY");
  // QT_QPA_PLATFORM alone, without DISPLAY, is enough to choose the registered renderer.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EXPECT_EQ(makeRenderer()->name(), "fake");
  // An empty factory removes the registration.
  setRendererFactory({});
  EXPECT_EQ(makeRenderer()->name(), "headless");  // nothing registered

  for (const auto& e : env) {
    if (e.had) {
      setenv(e.name, e.saved.c_str(), 1);
    } else {
      unsetenv(e.name);
    }
  }
}

}  // namespace
}  // namespace zeffra::ui::testing
