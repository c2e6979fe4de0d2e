// A simulated machine with its virtual clock, an application with the
// headless renderer, and the trace kept in memory: what the form library's
// tests start from.
#pragma once

#include "platform/platform.h"
#include "sim/backend/sim_backend.h"
#include "platform/trace.h"
#include "sim/machine.h"
#include "ui/application.h"
#include "ui/headless.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zeffra::ui::testing {

using namespace std::chrono_literals;

class UiTest : public ::testing::Test {
 protected:
  UiTest() {
    platform::trace::clearCaptured();
    platform::trace::captureInMemory(true);
  }
  ~UiTest() override {
    platform::trace::captureInMemory(false);
    platform::trace::clearCaptured();
  }

  static HeadlessOptions quiet() { return HeadlessOptions{}; }

  // Machine time since the test began.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now() - start);
  }

  // Trace lines of one type.
  static std::vector<nlohmann::json> traced(const std::string& type) {
    std::vector<nlohmann::json> lines;
    for (const auto& line : platform::trace::captured()) {
      if (line.value("type", "") == type) lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<sim::Machine> machine = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend{*machine};
  platform::ScopedBackend scoped{backend};
  Application app{std::make_unique<HeadlessRenderer>(quiet())};
  std::chrono::nanoseconds start = platform::clock().now();
};

// A dialog with a label, a default "&Update" and a cancel "Cancel" button.
class TestDialog : public Form {
 public:
  explicit TestDialog(std::string title = "Update Confirm ...") : Form(nullptr, "TestDialog") {
    caption = title;
    borderStyle = BorderStyle::Dialog;
    setClientSize(300, 100);
    Label1.caption = "Click the Update button to start the Update.";
    cmdOK.caption = "&Update";
    cmdOK.isDefault = true;
    cmdOK.modalResult = ModalResult::Ok;
    cmdCancel.caption = "Cancel";
    cmdCancel.isCancel = true;
    cmdCancel.modalResult = ModalResult::Cancel;
  }
  Label Label1{this, "Label1"};
  Button cmdOK{this, "cmdOK"};
  Button cmdCancel{this, "cmdCancel"};
};

}  // namespace zeffra::ui::testing
