#include "dialogs/confirm_dialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/test_support.h"
#include "ui/graphics.h"

namespace zeffra {
namespace {

using testing::DialogScene;

// One of the four question dialogs behind a common face, so the answer
// cases can run over all of them.
struct Question {
  std::unique_ptr<ui::Form> form;
  std::function<void(bool*)> setAnswer;
};

Question makeQuestion(const std::string& dialog, ui::Form* owner, int language = 0) {
  if (dialog == "TUpdateCfm") {
    auto d = std::make_unique<TUpdateCfm>(owner);
    d->ApplyLanguage(language);
    auto* p = d.get();
    return {std::move(d), [p](bool* a) { p->SetAnswer(a); }};
  }
  if (dialog == "TfrmWarning") {
    auto d = std::make_unique<TfrmWarning>(owner);
    auto* p = d.get();
    return {std::move(d), [p](bool* a) { p->SetAnswer(a); }};
  }
  if (dialog == "TShowMsg") {
    auto d = std::make_unique<TShowMsg>(owner);
    d->ApplyLanguage(language, 0);
    auto* p = d.get();
    return {std::move(d), [p](bool* a) { p->SetAnswer(a); }};
  }
  auto d = std::make_unique<TEjectDisc>(owner);
  d->ApplyLanguage(language);
  auto* p = d.get();
  return {std::move(d), [p](bool* a) { p->SetAnswer(a); }};
}

enum class Act { Click, Enter, Escape, CloseRequest, AltF4 };

struct AnswerCase {
  std::string dialog;
  Act act;
  std::string button;  // for Click
  bool preset;
  bool expected;
  bool closes = true;
};

// What each way out writes: the positive button true, the negative one
// false, Enter and Escape as their buttons, the close box nothing.
TEST(QuestionDialogs, AnswersWrittenByEachWayOut) {
  const std::vector<AnswerCase> cases = {
      {"TUpdateCfm", Act::Click, "cmdOK", false, true},
      {"TUpdateCfm", Act::Click, "cmdCancel", true, false},
      {"TUpdateCfm", Act::Enter, "", false, true},
      {"TUpdateCfm", Act::Escape, "", true, false},
      // No close box: Alt+F4 does nothing.
      {"TUpdateCfm", Act::AltF4, "", true, true, false},
      {"TfrmWarning", Act::Click, "cmdOK", false, true},
      {"TfrmWarning", Act::Click, "cmdCancel", true, false},
      {"TfrmWarning", Act::Enter, "", false, true},
      {"TfrmWarning", Act::Escape, "", true, false},
      {"TfrmWarning", Act::CloseRequest, "", true, true},
      {"TfrmWarning", Act::AltF4, "", false, false},
      {"TShowMsg", Act::Click, "cmdYes", false, true},
      {"TShowMsg", Act::Click, "cmdNo", true, false},
      {"TShowMsg", Act::Enter, "", false, true},
      {"TShowMsg", Act::Escape, "", true, false},
      {"TShowMsg", Act::CloseRequest, "", true, true},
      {"TShowMsg", Act::CloseRequest, "", false, false},
      {"TShowMsg", Act::AltF4, "", true, true},
      {"TEjectDisc", Act::Click, "cmdOK", false, true},
      {"TEjectDisc", Act::Click, "cmdCancel", true, false},
      {"TEjectDisc", Act::Enter, "", false, true},
      // Escape presses nothing: Cancel is no cancel button here.
      {"TEjectDisc", Act::Escape, "", true, true, false},
      {"TEjectDisc", Act::CloseRequest, "", true, true},
      {"TEjectDisc", Act::AltF4, "", false, false},
  };
  for (int language : {0, 1, 2}) {
    for (const AnswerCase& c : cases) {
      DialogScene scene;
      Question q = makeQuestion(c.dialog, &scene.main, language);
      bool answer = c.preset;
      q.setAnswer(&answer);
      ui::Form& form = *q.form;
      bool closedByAct = false;
      scene.runModal(form, [&] {
        switch (c.act) {
          case Act::Click:
            static_cast<ui::Button*>(form.find(c.button))->click();
            break;
          case Act::Enter:
            form.keyDown(ui::kKeyReturn);
            break;
          case Act::Escape:
            form.keyDown(ui::kKeyEscape);
            break;
          case Act::CloseRequest:
            scene.app.closeWindow(form.handle());
            break;
          case Act::AltF4:
            form.keyDown(ui::kKeyF4, {false, true, false});
            break;
        }
        closedByAct = form.modalResult != ui::ModalResult::None;
        // Whatever is still open is closed without a button.
        if (!closedByAct) form.modalResult = ui::ModalResult::Cancel;
      });
      const std::string where = c.dialog + " " + (c.button.empty() ? "key/close" : c.button) + " act " +
                                std::to_string(static_cast<int>(c.act)) + " language " + std::to_string(language);
      EXPECT_EQ(answer, c.expected) << where;
      EXPECT_EQ(closedByAct, c.closes) << where;
      EXPECT_FALSE(form.visible) << where;
    }
  }
}

// Without an answer location the buttons only close the window.
TEST(QuestionDialogs, ButtonsWithoutAnswerOnlyClose) {
  for (const char* dialog : {"TUpdateCfm", "TfrmWarning", "TShowMsg", "TEjectDisc"}) {
    for (bool positive : {true, false}) {
      DialogScene scene;
      Question q = makeQuestion(dialog, &scene.main);
      scene.runModal(*q.form, [&] {
        if (positive) {
          q.form->keyDown(ui::kKeyReturn);
        } else {
          ui::Control* negative = q.form->find("cmdCancel");
          if (negative == nullptr) negative = q.form->find("cmdNo");
          static_cast<ui::Button*>(negative)->click();
        }
      });
      EXPECT_FALSE(q.form->visible) << dialog;
    }
  }
}

TEST(QuestionDialogs, ShownTopMost) {
  for (const char* dialog : {"TUpdateCfm", "TfrmWarning", "TShowMsg", "TEjectDisc"}) {
    DialogScene scene;
    Question q = makeQuestion(dialog, &scene.main);
    EXPECT_FALSE(q.form->topMost()) << dialog;
    bool topMostWhileShown = false;
    scene.runModal(*q.form, [&] {
      topMostWhileShown = q.form->topMost();
      q.form->close();
    });
    EXPECT_TRUE(topMostWhileShown) << dialog;
  }
}

// The window's outer width is the picture's, the message's and 34 pixels;
// the buttons stand 5 pixels left and right of the middle.
TEST(ShowMsg, WidthFitsTheMessage) {
  struct Case {
    int language;
    int edition;
  };
  const std::vector<Case> cases = {{0, 0}, {1, 0}, {2, 0}, {0, 2}, {1, 2}, {2, 9}, {0, 4}, {2, 7}};
  for (const Case& c : cases) {
    DialogScene scene;
    TShowMsg dlg(&scene.main);
    dlg.ApplyLanguage(c.language, c.edition);
    const std::string where = "language " + std::to_string(c.language) + " edition " + std::to_string(c.edition);
    const ui::TextSize text = ui::measureText(dlg.lblShowMsg.font, dlg.lblShowMsg.caption.str());
    EXPECT_EQ(dlg.lblShowMsg.width, text.width) << where;
    EXPECT_EQ(dlg.Image1.width, 32) << where;
    EXPECT_EQ(dlg.width, 32 + text.width + 34) << where;
    EXPECT_EQ(dlg.clientWidth, dlg.width - 2 * dlg.frameWidth()) << where;
    EXPECT_EQ(dlg.cmdYes.left + dlg.cmdYes.width + 5, dlg.width / 2) << where;
    EXPECT_EQ(dlg.cmdNo.left, dlg.width / 2 + 5) << where;
  }
}

TEST(ShowMsg, LongMessageWidensTheWindow) {
  DialogScene scene;
  TShowMsg english(&scene.main);
  english.ApplyLanguage(0, 0);
  TShowMsg japanese(&scene.main);
  japanese.ApplyLanguage(2, 0);
  EXPECT_GT(japanese.width, 362 + 2 * japanese.frameWidth());
  EXPECT_GT(japanese.width, english.width);
  EXPECT_EQ(japanese.cmdNo.left - (japanese.cmdYes.left + japanese.cmdYes.width), 10);
}

// Edition 2 in English: the message is measured in 9-point Big5 type.
TEST(ShowMsg, EditionTwoEnglishMessageFont) {
  DialogScene scene;
  TShowMsg two(&scene.main);
  two.ApplyLanguage(0, 2);
  EXPECT_EQ(two.lblShowMsg.font.name, "Tahoma");
  EXPECT_EQ(two.lblShowMsg.font.charset, ui::kChineseBig5Charset);
  EXPECT_EQ(two.lblShowMsg.font.size(), 9);
  TShowMsg zero(&scene.main);
  zero.ApplyLanguage(0, 0);
  EXPECT_EQ(zero.lblShowMsg.font.height, -11);
  EXPECT_GT(two.lblShowMsg.height, zero.lblShowMsg.height);
  // In the other languages edition 2 keeps the design size.
  TShowMsg chinese(&scene.main);
  chinese.ApplyLanguage(1, 2);
  EXPECT_EQ(chinese.lblShowMsg.font.height, -11);
  EXPECT_EQ(chinese.lblShowMsg.font.charset, ui::kDefaultCharset);
}

// Unattended: the caller presets the answer, the buttons are hidden and the
// main window's close timer closes the window by its caption. Editions the
// question table does not list get the same texts, so the caption the timer
// looks for is there in every edition and language.
TEST(ShowMsg, UnattendedClosesThroughTheCloseTimer) {
  for (int language : {0, 1, 2}) {
    for (int edition : {0, 2, 3, 4, 7}) {
      DialogScene scene;
      TShowMsg dlg(&scene.main);
      bool answer = true;
      dlg.SetAnswer(&answer);
      dlg.ApplyLanguage(language, edition);
      const std::string closeCaption = dlg.makeUnattended();
      EXPECT_EQ(closeCaption, "Warning");
      ui::Timer tmrCloseMsg("tmrCloseMsg");
      tmrCloseMsg.interval = 3000;
      int closes = 0;
      tmrCloseMsg.onTimer = [&](ui::Component*) {
        if (ui::WindowHandle w = scene.app.findWindow(closeCaption)) {
          ++closes;
          scene.app.closeWindow(w);
        }
        tmrCloseMsg.enabled = false;
      };
      const auto shownAt = ui::Application::now();
      dlg.showModal();
      EXPECT_EQ(closes, 1) << language << "/" << edition;
      EXPECT_GE(ui::Application::now() - shownAt, std::chrono::milliseconds(3000));
      EXPECT_TRUE(answer);
      EXPECT_FALSE(dlg.cmdYes.visible);
      EXPECT_FALSE(dlg.visible);
    }
  }
}

TEST(QuestionDialogs, UpdateCfmRevisionsSetByTheCaller) {
  DialogScene scene;
  TUpdateCfm dlg(&scene.main);
  dlg.ApplyLanguage(2);
  dlg.lblOldFW.caption = "1.00";
  dlg.lblNewFW.caption = "1.0B";
  EXPECT_EQ(dlg.lblOldFW.width, ui::measureText(dlg.lblOldFW.font, "1.00").width);
  EXPECT_EQ(dlg.lblOldFW.font.name, "Tahoma");
  // A label whose text stays takes the size of its new font.
  EXPECT_EQ(dlg.Label5.height, ui::measureText(dlg.Label5.font, "Version").height);
  EXPECT_EQ(dlg.Label5.font.name, "MS Gothic");
  // The right-aligned label keeps its right edge when its text changes.
  TUpdateCfm english(&scene.main);
  english.ApplyLanguage(0);
  EXPECT_EQ(dlg.Label5.left + dlg.Label5.width, english.Label5.left + english.Label5.width);
}

}  // namespace
}  // namespace zeffra
