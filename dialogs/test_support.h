// For the dialogs' tests: a simulated machine behind the platform seams (its
// clock drives the form library's timers, its session records restart
// requests), a headless application, and a main window to own the dialogs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/backend/sim_backend.h"
#include "sim/machine.h"
#include "ui/application.h"
#include "ui/headless.h"

namespace zeffra::testing {

inline constexpr const char* kMainCaption = "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00";

class MainWindow : public ui::Form {
 public:
  MainWindow() : Form(nullptr, "ZeffraMain") { caption = kMainCaption; }
  ~MainWindow() override { destroying(); }
};

class DialogScene {
 public:
  explicit DialogScene(const nlohmann::json& machineJson = nlohmann::json::object())
      : machine(sim::Machine::fromJson(machineJson)),
        backend_(*machine),
        installed_(backend_),
        app(std::make_unique<ui::HeadlessRenderer>(ui::HeadlessOptions{})) {}

  // Shows `form` modally; `whileShown` runs in the first round of its loop.
  ui::ModalResult runModal(ui::Form& form, std::function<void()> whileShown = {}) {
    if (whileShown) app.post(std::move(whileShown));
    return form.showModal();
  }

  std::unique_ptr<sim::Machine> machine;

 private:
  sim::SimBackend backend_;
  platform::ScopedBackend installed_;

 public:
  ui::Application app;
  MainWindow main;
};

}  // namespace zeffra::testing
