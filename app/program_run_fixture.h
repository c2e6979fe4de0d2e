// Tests that run the whole program on a simulated machine: a package built
// in memory from the executable's template, the main window constructed
// headless, Update pressed if asked, the loop run to its end, and the trace
// kept in memory for the boxes it showed.
#pragma once

#include "app/main_window.h"
#include "package/descriptor.h"
#include "platform/trace.h"
#include "sim/backend/sim_backend.h"
#include "ui/application.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zeffra::test {

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto own = ownPackage();
    bytes_.assign(own.bytes().begin(), own.bytes().end());
    platform::trace::captureInMemory(true);
    platform::trace::clearCaptured();
  }
  void TearDown() override {
    app_.reset();
    installed_.reset();
    backend_.reset();
    machine_.reset();
    platform::trace::captureInMemory(false);
    platform::trace::clearCaptured();
  }

  // Runs the program on the machine; `answers` as in ZEFFRA_ANSWERS;
  // `click` presses Update once the window is up; `whileUpdating` runs on
  // the interface thread once the jobs are started. Returns the exit code.
  int runProgram(const nlohmann::json& machine, const std::string& answers, bool click,
                 std::vector<std::string> arguments = {}, const std::function<void()>& whileUpdating = {}) {
    return runOn(sim::Machine::fromJson(machine), answers, click, std::move(arguments), whileUpdating);
  }

  // The same on a machine already made (one read from a folder).
  int runOn(std::unique_ptr<sim::Machine> machine, const std::string& answers, bool click,
            std::vector<std::string> arguments = {}, const std::function<void()>& whileUpdating = {}) {
    app_.reset();
    installed_.reset();
    backend_.reset();
    machine_ = std::move(machine);
    backend_ = std::make_unique<sim::SimBackend>(*machine_);
    installed_ = std::make_unique<platform::ScopedBackend>(*backend_);
    app_ = std::make_unique<ui::Application>();
    app_->initialize();
    std::string error;
    if (!answers.empty()) {
      EXPECT_TRUE(app_->answers().parse(answers, error)) << error;
    }
    main_ = &app_->createForm<TZeffraMain>(*PackageDescriptor::over(bytes_), arguments);
    if (click && !main_->stopped()) {
      main_->cmdUpdateClick(&main_->cmdUpdate);
      // While the update runs the machine may not sleep.
      sleepHeldDuringUpdate_ = main_->runningJobs > 0 && machine_->sleepHeld();
      if (whileUpdating && main_->runningJobs > 0) whileUpdating();
    }
    app_->run();
    return main_->exitCode;
  }

  // Boxes and dialogs in order: "caption: text" (dialogs: caption only).
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const auto& line : platform::trace::captured()) {
      if (line.value("type", "") != "message") continue;
      std::string entry = line.value("caption", "");
      if (line.contains("text")) entry += ": " + line["text"].get<std::string>();
      out.push_back(entry);
    }
    return out;
  }

  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::SimBackend> backend_;
  std::unique_ptr<platform::ScopedBackend> installed_;
  std::unique_ptr<ui::Application> app_;
  TZeffraMain* main_ = nullptr;
  bool sleepHeldDuringUpdate_ = false;
};

}  // namespace zeffra::test
