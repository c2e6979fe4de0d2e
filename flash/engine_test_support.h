// A simulated machine with one drive, an AtapiDevice with that drive
// selected, and the trace kept in memory: what the flash engine's tests
// start from, and short ways to read what the drive received.
#pragma once

#include "drive/atapi_device.h"
#include "drive/test_machine.h"
#include "platform/trace.h"
#include "sim/firmware_image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zeffra::testing {

using nlohmann::json;

// A download write (3Bh 05h 01h) as the drive received it.
struct DownloadCommand {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint8_t control = 0;
  std::uint8_t bank = 0;
};

inline std::uint32_t be24(const std::vector<std::uint8_t>& c, std::size_t at) {
  return std::uint32_t{c[at]} << 16 | std::uint32_t{c[at + 1]} << 8 | c[at + 2];
}

// A new image for the drive: revision KQ27 unless given.
inline std::vector<std::uint8_t> newImage(std::size_t size, const std::string& revision = "KQ27",
                                          std::uint64_t seed = 7) {
  sim::FirmwareDescription d;
  d.identity.revision = revision;
  d.size = size;
  d.seed = seed;
  return sim::makeFirmwareImage(d);
}

// A drive of the machine file: revision KQ26, flash of `size` bytes.
inline json engineDrive(std::size_t size, json vendorPage = json::object(), json hardware = json::object(),
                        json faults = json::array()) {
  json d = {{"letter", "D:"}, {"firmware", {{"revision", "KQ26"}, {"size", size}}}};
  if (!vendorPage.is_null()) d["vendorPage"] = std::move(vendorPage);
  if (!hardware.empty()) d["hardware"] = std::move(hardware);
  if (!faults.empty()) d["faults"] = std::move(faults);
  return d;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    platform::trace::clearCaptured();
    platform::trace::captureInMemory(true);
  }
  ~EngineTest() override {
    device.reset();
    machine.reset();
    platform::trace::captureInMemory(false);
    platform::trace::clearCaptured();
  }

  // Builds the machine with the drive and selects it; the drive's record of
  // commands and the trace start empty.
  void start(const json& drive) {
    device.reset();
    machine.reset();  // its backend goes before the next one is installed
    machine = std::make_unique<TestMachine>(json{{"drives", json::array({drive})}});
    device = std::make_unique<AtapiDevice>();
    ASSERT_TRUE(device->SelectDrive(0));
    sim().clearReceived();
    platform::trace::clearCaptured();
  }

  sim::SimDrive& sim() { return machine->drive(0); }

  std::vector<sim::ReceivedCommand> received(std::vector<std::uint8_t> prefix) {
    std::vector<sim::ReceivedCommand> out;
    for (auto& c : sim().received()) {
      if (c.cdb.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.cdb.begin())) out.push_back(c);
    }
    return out;
  }

  // The command blocks the updater sent, from the trace's scsi lines; unlike
  // received() this includes the commands a fault answered.
  static std::vector<std::vector<std::uint8_t>> sent(std::vector<std::uint8_t> prefix) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& line : platform::trace::captured()) {
      if (line.value("type", "") != "scsi") continue;
      std::vector<std::uint8_t> cdb;
      const std::string hex = line.value("cdb", "");
      for (std::size_t i = 0; i + 1 < hex.size(); i += 3) cdb.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      if (cdb.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cdb.begin())) out.push_back(cdb);
    }
    return out;
  }

  std::vector<DownloadCommand> downloadWrites() {
    std::vector<DownloadCommand> out;
    for (const auto& c : received({0x3B, 0x05, 0x01})) out.push_back({be24(c.cdb, 3), be24(c.cdb, 6), c.cdb[9], c.cdb[10]});
    return out;
  }
  std::vector<DownloadCommand> commits() {
    std::vector<DownloadCommand> out;
    for (const auto& w : downloadWrites()) {
      if (w.control == 0x80 || w.control == 0xA0) out.push_back(w);
    }
    return out;
  }
  // The banks of the image blocks, each bank once, in the order they went out.
  std::vector<int> bankOrder() {
    std::vector<int> out;
    for (const auto& w : downloadWrites()) {
      if (w.control != 0x00 || w.length < 512) continue;
      if (out.empty() || out.back() != w.bank) out.push_back(w.bank);
    }
    return out;
  }

  static std::vector<json> flashLines(const std::string& step = "") {
    std::vector<json> out;
    for (const auto& line : platform::trace::captured()) {
      if (line.value("type", "") == "flash" && (step.empty() || line.value("step", "") == step)) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<TestMachine> machine;
  std::unique_ptr<AtapiDevice> device;
};

}  // namespace zeffra::testing
