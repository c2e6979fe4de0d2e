// A simulated machine installed as the backend for the length of a test,
// and short ways to describe its drives.
#pragma once

#include "platform/platform.h"
#include "sim/backend/sim_backend.h"
#include "sim/machine.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zeffra::testing {

// A drive entry of a machine file: a small synthetic image with the given
// revision, internal, with the address given (or "fails").
inline nlohmann::json simDrive(const std::string& letter, nlohmann::json address, const std::string& revision = "KQ26") {
  nlohmann::json d = {{"firmware", {{"revision", revision}, {"size", 65536}}}};
  if (!letter.empty()) d["letter"] = letter;
  if (!address.is_null()) d["address"] = std::move(address);
  return d;
}

inline nlohmann::json ide(int port, int target, int path = 0, int lun = 0) {
  return {{"port", port}, {"path", path}, {"target", target}, {"lun", lun}};
}

class TestMachine {
 public:
  explicit TestMachine(const nlohmann::json& file)
      : machine_(sim::Machine::fromJson(file)), backend_(*machine_), installed_(backend_) {}
  TestMachine(nlohmann::json::initializer_list_t file) : TestMachine(nlohmann::json(file)) {}
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  sim::Machine& machine() { return *machine_; }
  sim::SimDrive& drive(std::size_t i) { return *machine_->drives.at(i); }
  double seconds() { return std::chrono::duration<double>(machine_->clock().now()).count(); }

 private:
  std::unique_ptr<sim::Machine> machine_;
  sim::SimBackend backend_;
  platform::ScopedBackend installed_;
};

// Windows releases for the "windows" field.
inline nlohmann::json windows98() { return {{"platformId", 1}, {"majorVersion", 4}, {"minorVersion", 10}, {"buildNumber", 2222}}; }
inline nlohmann::json windows7x64Wow64() { return {{"processorArchitecture", "x64"}, {"wow64", true}}; }

}  // namespace zeffra::testing
