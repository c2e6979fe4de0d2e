// A simulated machine with drives on IDE positions, installed as the
// backend for a test, and a handle that records the requests MtkDriver
// sends through to the port driver.
#pragma once

#include "drive/test_machine.h"
#include "port/mtk_driver.h"
#include "port/port_driver.h"
#include "sim/firmware_image.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zeffra::testing {

inline nlohmann::json portDrive(const std::string& letter, const std::string& revision, std::size_t size = 64 * 1024) {
  return {{"letter", letter},
          {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-ROM QX-P64"}, {"revision", revision}, {"size", size}}}};
}

inline nlohmann::json onPosition(const std::string& channel, const std::string& position, int drive, const std::string& chip,
                                 nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json p = {{"channel", channel}, {"position", position}, {"drive", drive}, {"chip", chip}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// The image a package would carry for a drive: same identity, new revision.
inline std::vector<std::uint8_t> newImage(const std::string& revision, std::size_t size = 64 * 1024, std::uint64_t seed = 7) {
  sim::FirmwareDescription d;
  d.identity.vendor = "VEXO";
  d.identity.product = "DVD-ROM QX-P64";
  d.identity.revision = revision;
  d.size = size;
  d.seed = seed;
  return sim::makeFirmwareImage(d);
}

// Every request passed on, with its code and first input double words.
class RecordingHandle final : public MtkDeviceIo {
 public:
  explicit RecordingHandle(std::unique_ptr<MtkDeviceIo> inner) : inner_(std::move(inner)) {}
  struct Sent {
    std::uint32_t code;
    std::vector<std::uint8_t> in;
  };
  bool deviceControl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::uint32_t& returned, std::uint32_t& error) override {
    if (code != *requestCode(MtkRequest::ReadFlashMem).nt && code != *requestCode(MtkRequest::ReadFlashMem).win9x) {
      sent.push_back({code, {in.begin(), in.end()}});
    }
    return inner_->deviceControl(code, in, out, returned, error);
  }
  std::vector<Sent> of(MtkRequest r) const {
    std::vector<Sent> list;
    for (const auto& s : sent) {
      if (s.code == requestCode(r).nt || s.code == requestCode(r).win9x) list.push_back(s);
    }
    return list;
  }
  std::vector<Sent> sent;

 private:
  std::unique_ptr<MtkDeviceIo> inner_;
};

}  // namespace zeffra::testing
