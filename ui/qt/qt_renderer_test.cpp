/*
 * Tests the Qt renderer end to end on Qt's offscreen platform. Each fixture test builds a
 * simulated machine and backend, scopes it as the platform backend, and makes an Application whose
 * renderer is an unattended QtRenderer, kept in `qt` for inspection. A test changes the model,
 * runs a round with processMessages so the renderer builds or syncs its widgets, and then checks
 * the Qt windows, widgets and screenshots. Input made in Qt with QTest, clicks and close() must
 * reach the model. The attended tests run the application's own loop, and the install test checks
 * which renderer makeRenderer picks from the environment.
 */
#include "ui/qt/qt_renderer.h"

#include "platform/platform.h"
#include "sim/backend/sim_backend.h"
#include "platform/trace.h"
#include "sim/machine.h"
#include "ui/application.h"

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace zeffra::ui::qt {
namespace {

namespace fs = std::filesystem;

// The tests draw without a display, wherever they run.
const bool offscreen = [] { return ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

// A small window: a label, a button, a drop-down list and a progress bar.
class TSmall : public Form {
 public:
  // Exact bounds and a 320x120 client size let the tests compare Qt geometry and the screenshot
  // size directly.
  TSmall() : Form(nullptr, "TSmall") {
    caption = "Zeffra Test";
    borderStyle = BorderStyle::Dialog;
    position = FormPosition::ScreenCenter;
    setClientSize(320, 120);
    lblMsg.caption = "Ready.";
    lblMsg.setBounds(8, 8, 200, 14);
    cboDrives.items = {"E: DVD-RW QX-3N4TR", "F: BD-RE QX-7B"};
    cboDrives.itemIndex = 0;
    cboDrives.setBounds(8, 30, 200, 21);
    // onChange records itemIndex as it is when the change fires, so `picked` shows the index after
    // each selection.
    cboDrives.onChange = [this](Component*) { picked.push_back(cboDrives.itemIndex); };
    pbar.setBounds(8, 60, 300, 16);
    pbar.position = 40;
    cmdUpdate.caption = "&Update";
    cmdUpdate.setBounds(8, 88, 75, 25);
    cmdUpdate.onClick = [this](Component*) {
      ++clicks;
      lblMsg.caption = "Updating ...";
    };
  }
  // Members are destroyed after this body runs, so destroying() still sees every control alive.
  ~TSmall() override { destroying(); }

  // Each control takes `this` as owner and is built after the Form base, in declaration order.
  Label lblMsg{this, "lblMsg"};
  ComboBox cboDrives{this, "cboDrives"};
  ProgressBar pbar{this, "pbar"};
  Button cmdUpdate{this, "cmdUpdate"};
  int clicks = 0;
  std::vector<int> picked;
};

class QtRendererTest : public ::testing::Test {
 protected:
  // Trace capture is cleared on both ends so that one test's trace lines never show in another's.
  QtRendererTest() {
    platform::trace::clearCaptured();
    platform::trace::captureInMemory(true);
  }
  ~QtRendererTest() override {
    platform::trace::captureInMemory(false);
    platform::trace::clearCaptured();
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when no screenshot ever made the
    // folder.
    fs::remove_all(shots, ignored);
  }

  // Unattended makes waits and answers follow the headless rules, so no run needs a user. The raw
  // pointer goes to `qt` before the Application takes ownership of the renderer.
  std::unique_ptr<Renderer> makeQt() {
    QtOptions options;
    options.unattended = true;
    options.screenshots = shots.string();
    auto made = std::make_unique<QtRenderer>(options);
    qt = made.get();
    return made;
  }

  // dynamic_cast gives null for a missing widget or one of another Qt class, hence the ASSERT_NE
  // checks before use.
  template <class W>
  W* widgetOf(const Control& control) {
    return dynamic_cast<W*>(qt->widget(control));
  }

  // The process id in the folder name keeps test processes running at once apart. Members
  // initialise in this order: shots is set before makeQt reads it, and the backend is scoped
  // before app is built.
  fs::path shots = fs::temp_directory_path() / ("zeffra-qt-test-" + std::to_string(::getpid()));
  std::unique_ptr<sim::Machine> machine = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend{*machine};
  platform::ScopedBackend scoped{backend};
  // Declared before app, so this null initialiser runs first and makeQt's assignment during app's
  // construction stays in place.
  QtRenderer* qt = nullptr;
  Application app{makeQt()};
};

// One round after show() makes the renderer build the window and take its screenshot.
TEST_F(QtRendererTest, ShowsTheFormAsAWindowAndSavesItsScreenshot) {
  TSmall form;
  form.show();
  app.processMessages();

  QWidget* window = qt->window(form.handle());
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->windowTitle(), "Zeffra Test");
  EXPECT_EQ(window->size(), QSize(320, 120));

  ASSERT_NE(widgetOf<QLabel>(form.lblMsg), nullptr);
  EXPECT_EQ(widgetOf<QLabel>(form.lblMsg)->text(), "Ready.");
  ASSERT_NE(widgetOf<QPushButton>(form.cmdUpdate), nullptr);
  EXPECT_EQ(widgetOf<QPushButton>(form.cmdUpdate)->text(), "&Update");
  EXPECT_EQ(widgetOf<QPushButton>(form.cmdUpdate)->geometry(), QRect(8, 88, 75, 25));
  QComboBox* combo = widgetOf<QComboBox>(form.cboDrives);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->currentText(), "E: DVD-RW QX-3N4TR");
  QProgressBar* bar = widgetOf<QProgressBar>(form.pbar);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 40);
  EXPECT_EQ(bar->maximum(), 100);

  // Exactly one screenshot, taken at show. The test expects the caption's space to appear as an
  // underscore in the file name.
  ASSERT_EQ(qt->screenshots().size(), 1u);
  const fs::path shot = qt->screenshots()[0];
  EXPECT_EQ(shot.parent_path(), shots);
  EXPECT_NE(shot.filename().string().find("Zeffra_Test"), std::string::npos) << shot;
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 0u);
  const QImage image(QString::fromStdString(shot.string()));
  EXPECT_EQ(image.size(), QSize(320, 120));

  // Hiding reaches Qt without a round.
  form.hide();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(QtRendererTest, ClicksAndSelectionsInQtReachTheModel) {
  TSmall form;
  form.show();
  app.processMessages();

  // The click runs the model's onClick inside Qt's handler, so clicks is 1 at once; the label's
  // new text shows only after the next round.
  QTest::mouseClick(widgetOf<QPushButton>(form.cmdUpdate), Qt::LeftButton);
  EXPECT_EQ(form.clicks, 1);
  app.processMessages();
  EXPECT_EQ(widgetOf<QLabel>(form.lblMsg)->text(), "Updating ...");

  // A disabled button takes no click.
  form.cmdUpdate.enabled = false;
  // The round disables the QPushButton, and Qt then drops the click.
  app.processMessages();
  QTest::mouseClick(widgetOf<QPushButton>(form.cmdUpdate), Qt::LeftButton);
  EXPECT_EQ(form.clicks, 1);

  // Down on the combo selects index 1, and onChange runs once with it.
  QTest::keyClick(widgetOf<QComboBox>(form.cboDrives), Qt::Key_Down);
  EXPECT_EQ(form.cboDrives.itemIndex, 1);
  EXPECT_EQ(form.picked, std::vector<int>{1});
}

TEST_F(QtRendererTest, KeysReachTheFormAsTheDesktopSendsThem) {
  TSmall form;
  Button cmdCancel{&form, "cmdCancel"};
  cmdCancel.caption = "Cancel";
  cmdCancel.isCancel = true;
  int cancels = 0;
  cmdCancel.onClick = [&](Component*) { ++cancels; };
  form.cmdUpdate.isDefault = true;
  form.show();
  app.processMessages();
  QWidget* window = qt->window(form.handle());

  // Enter in the drop-down list goes to the form: the default button.
  QTest::keyClick(widgetOf<QComboBox>(form.cboDrives), Qt::Key_Return);
  // Return on the combo goes to the form and clicks the default button once.
  EXPECT_EQ(form.clicks, 1);
  // Escape: the cancel button.
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);
  // Enter on a focused button presses that button.
  widgetOf<QPushButton>(cmdCancel)->setFocus();
  // A focused button takes Return itself: cancels reaches 2 while clicks stays 1.
  QTest::keyClick(widgetOf<QPushButton>(cmdCancel), Qt::Key_Return);
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(form.clicks, 1);
  form.destroying();  // while cmdCancel, made after the form, still lives
}

TEST_F(QtRendererTest, ModelChangesShowInTheWidgetsAfterARound) {
  TSmall form;
  form.show();
  app.processMessages();

  form.caption = "Zeffra - Updating";
  form.lblMsg.caption = "Updating drive E: ...";
  form.lblMsg.font.color = clRed;
  form.pbar.position = 75;
  form.cboDrives.items = {"G: DVD-ROM QX-1"};
  form.cboDrives.itemIndex = 0;
  form.cmdUpdate.visible = false;
  // One round carries every change: title, text, clRed as QColor(255, 0, 0), value 75, a one-item
  // list and a hidden button.
  app.processMessages();

  EXPECT_EQ(qt->window(form.handle())->windowTitle(), "Zeffra - Updating");
  QLabel* label = widgetOf<QLabel>(form.lblMsg);
  EXPECT_EQ(label->text(), "Updating drive E: ...");
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(widgetOf<QProgressBar>(form.pbar)->value(), 75);
  EXPECT_EQ(widgetOf<QComboBox>(form.cboDrives)->count(), 1);
  EXPECT_EQ(widgetOf<QComboBox>(form.cboDrives)->currentText(), "G: DVD-ROM QX-1");
  EXPECT_FALSE(widgetOf<QPushButton>(form.cmdUpdate)->isVisible());
}

// A word-wrapped label breaks where the model measured (with this
// renderer's metrics), so its text fits the height the model gave it.
TEST_F(QtRendererTest, WrappedLabelsShowTheModelsLines) {
  TSmall form;
  form.lblMsg.autoSize = true;
  form.lblMsg.wordWrap = true;
  form.lblMsg.width = 120;
  // The "&&" in the caption shows as a single "&", as the last line's check expects.
  form.lblMsg.caption = "Don't turn off the system while flash is in progress && wait.";
  form.show();
  app.processMessages();

  const auto lines = form.lblMsg.lines();
  ASSERT_GT(lines.size(), 2u);
  const QStringList shown = widgetOf<QLabel>(form.lblMsg)->text().split('\n');
  EXPECT_EQ(shown.size(), static_cast<qsizetype>(lines.size()));
  EXPECT_EQ(shown.front().toStdString(), lines.front());
  EXPECT_TRUE(shown.back().endsWith("& wait.")) << shown.back().toStdString();
  // Height is one line's height times the line count, e.g. 3 lines of 15 pixels give 45.
  EXPECT_EQ(form.lblMsg.height, qt->measureText(form.lblMsg.font, "A").height * static_cast<int>(lines.size()));
}

TEST_F(QtRendererTest, ClosingTheQtWindowAsksTheForm) {
  TSmall form;
  bool allow = false;
  form.onCloseQuery = [&](Component*, bool& canClose) { canClose = allow; };
  form.show();
  app.processMessages();
  QWidget* window = qt->window(form.handle());

  // The close request asks the form; onCloseQuery refuses, so the form and the Qt window both stay
  // visible.
  window->close();
  app.processMessages();
  EXPECT_TRUE(form.visible);
  EXPECT_TRUE(window->isVisible());

  allow = true;
  window->close();
  app.processMessages();
  EXPECT_FALSE(form.visible);
  EXPECT_FALSE(window->isVisible());
}

// A close timer finds the box by its caption in the application's window
// list while the box's loop runs.
TEST_F(QtRendererTest, CloseTimerClosesAMessageBoxFoundByCaption) {
  struct Case {
    unsigned flags;
    // Three cases: an OK box closes with Ok, an OK/Cancel box closes with Cancel, and a Yes/No box
    // stays open until No is clicked.
    bool closes;  // a Yes/No box ignores a close request
    ModalResult expected;
  };
  for (const Case& c : {Case{kMbOk | kMbIconInformation | kMbTopMost, true, ModalResult::Ok},
                        Case{kMbOkCancel | kMbIconWarning, true, ModalResult::Cancel},
                        Case{kMbYesNo | kMbIconQuestion, false, ModalResult::No}}) {
    SCOPED_TRACE(c.flags);
    QPointer<QMessageBox> shown;
    std::optional<bool> closed;
    Timer tmrCloseMsg("tmrCloseMsg");
    tmrCloseMsg.interval = 1000;
    tmrCloseMsg.onTimer = [&](Component*) {
      // Disabled first, so the timer fires once even while the box's loop keeps running.
      tmrCloseMsg.enabled = false;
      const WindowHandle box = app.findWindow("information");
      shown = qobject_cast<QMessageBox*>(qt->window(box));
      // A failing ASSERT here returns from the lambda only, not from the test.
      ASSERT_NE(shown, nullptr);
      EXPECT_TRUE(shown->isVisible());
      EXPECT_EQ(shown->text(), "Done.");
      closed = app.closeWindow(box);
      // What a close request leaves open, the user answers in Qt.
      if (!*closed) shown->button(QMessageBox::No)->click();
    };
    // messageBox blocks in its own loop, in which the timer fires and ends it.
    EXPECT_EQ(app.messageBox("Done.", "Information", c.flags), c.expected);
    EXPECT_EQ(closed, c.closes);
    // A QPointer turns null when its QMessageBox is deleted, so this checks that the Qt box is
    // destroyed, not just hidden.
    EXPECT_TRUE(shown.isNull()) << "the Qt box is gone with the model's";
  }
}

TEST_F(QtRendererTest, ModalFormIsAModalQtWindowAndItsButtonsEndIt) {
  TSmall dialog;
  // The button's modalResult, with no onClick, is what ends showModal with Ok.
  dialog.cmdUpdate.modalResult = ModalResult::Ok;
  dialog.cmdUpdate.onClick = nullptr;
  Timer press;
  press.interval = 100;
  Qt::WindowModality modality = Qt::NonModal;
  // The timer fires inside showModal's loop, reads the Qt window's modality while it is shown,
  // then clicks the button.
  press.onTimer = [&](Component*) {
    press.enabled = false;
    modality = qt->window(dialog.handle())->windowModality();
    widgetOf<QPushButton>(dialog.cmdUpdate)->click();
  };
  EXPECT_EQ(dialog.showModal(), ModalResult::Ok);
  EXPECT_EQ(modality, Qt::ApplicationModal);
  EXPECT_FALSE(qt->window(dialog.handle())->isVisible());
}

TEST_F(QtRendererTest, MeasuresTextWithTheMappedFont) {
  const Font font;
  const TextSize one = qt->measureText(font, "Update");
  // "\r\n" splits the text into two lines: the same width, twice the height.
  const TextSize two = qt->measureText(font, "Update\r\nUpdate");
  EXPECT_GT(one.width, 0);
  EXPECT_EQ(two.width, one.width);
  EXPECT_EQ(two.height, 2 * one.height);
  // Japanese text is twice as wide per character as Latin text, about.
  Font gothic{"MS Gothic", -12, {}, clWindowText, kShiftJisCharset};
  EXPECT_GT(qt->measureText(gothic, "\xE3\x81\xAF\xE3\x81\x84").width, qt->measureText(gothic, "ab").width);
}

// With somebody at the screen the loop waits on Qt's event loop: Qt's events
// (here a zero timer standing for the user's click) run while it waits, and
// their effects end the wait.
TEST(QtAttended, TheLoopWaitsOnQtAndTheUsersClickEndsTheRun) {
  auto machine = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend{*machine};
  platform::ScopedBackend scoped{backend};
  QtOptions options;
  options.unattended = false;
  Application app{std::make_unique<QtRenderer>(options)};
  auto& qt = static_cast<QtRenderer&>(app.renderer());
  ASSERT_FALSE(qt.unattended());
  TSmall& main = app.createForm<TSmall>();
  bool closing = false;
  main.cmdUpdate.onClick = [&](Component*) {
    // Work posted from a click runs in a later round, not in the click.
    post([&] {
      closing = true;
      main.close();  // closing the main form ends the application
    });
  };
  // A zero timer runs only once the application's loop hands control to Qt's event loop.
  QTimer::singleShot(0, [&] { dynamic_cast<QPushButton*>(qt.widget(main.cmdUpdate))->click(); });
  app.run();
  EXPECT_TRUE(closing);
  EXPECT_TRUE(app.terminated());
}

TEST(QtAttended, WithNoWindowAndNothingToWaitForTheRunEnds) {
  auto machine = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend{*machine};
  platform::ScopedBackend scoped{backend};
  QtOptions options;
  options.unattended = false;
  Application app{std::make_unique<QtRenderer>(options)};
  // No window is shown and no timer runs, so the loop has nothing to wait for and ends.
  app.showMainForm = false;
  app.createForm<TSmall>();
  app.run();
  EXPECT_TRUE(app.terminated());
}

// The registration picks Qt where a display is named, headless otherwise.
TEST(QtInstall, MakeRendererPicksQtWithADisplayAndHeadlessWhenAsked) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // The five variables are saved before install(), which may set QT_QPA_PLATFORM, and are restored
  // at the end so later tests see the environment unchanged.
  for (const char* name : {"ZEFFRA_UI", "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "ZEFFRA_SCREENSHOTS"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  install();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("ZEFFRA_UI");
  EXPECT_EQ(makeRenderer()->name(), "qt");
  ::setenv("ZEFFRA_UI", "headless", 1);
  EXPECT_EQ(makeRenderer()->name(), "headless");
  // Clearing the factory makes makeRenderer fall back to headless whatever the environment says.
  setRendererFactory({});
  ::unsetenv("ZEFFRA_UI");
  EXPECT_EQ(makeRenderer()->name(), "headless");

  // No display at all: headless, unless screenshots are wanted.
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  install();
  EXPECT_EQ(makeRenderer()->name(), "headless");
  ::setenv("ZEFFRA_SCREENSHOTS", "/tmp", 1);
  // With screenshots wanted and no display, install() sets QT_QPA_PLATFORM to offscreen, and
  // makeRenderer then picks Qt.
  install();
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
  EXPECT_EQ(makeRenderer()->name(), "qt");
  setRendererFactory({});
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name.c_str());
    }
  }
}

}  // namespace
}  // namespace zeffra::ui::qt
