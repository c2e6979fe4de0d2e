/*
 * Probes ATAPI drives along two independent paths and reports them as JSON: a port driver that
 * scans its positions, and register primitives that reset, inquire and identify on the legacy
 * channels. Each path builds a drive record through driveAt, fills "inquiry" from its own INQUIRY
 * data and "identify" from an IDENTIFY PACKET DEVICE block decoded by identifyOf. probePorts runs
 * the driver path first, then the primitives path. formatPorts turns that JSON into text and
 * relies on the keys the probes set.
 */
#include "tools/port_probe.h"

#include "port/ata_primitives.h"
#include "port/mtk_driver.h"
#include "port/nt_port.h"
#include "port/serial_driver.h"
#include "port/task_file.h"
#include "system/hi_timer.h"

#include <array>
#include <cstdio>
#include <sstream>

namespace zeffra::tools {

namespace {

using nlohmann::json;

// Indexed by driveAt's channel search, which stops at 3, so a base matching none of the first
// three kChannelBase entries is reported as "quaternary".
constexpr std::array<const char*, 4> kChannelNames{"primary", "secondary", "tertiary", "quaternary"};
constexpr std::uint8_t kIdentifyPacketDevice = 0xA1;
// IDENTIFY PACKET DEVICE: the firmware revision in words 23..26, the model
// in words 27..46, each word's high byte first.
constexpr std::size_t kRevisionWord = 23;
constexpr std::size_t kRevisionWords = 4;
constexpr std::size_t kModelWord = 27;
constexpr std::size_t kModelWords = 20;
constexpr double kIdentifyTimeoutSeconds = 2.0;

// Uppercase hex with an "h" suffix, e.g. 0x1F0 gives "1F0h"; the largest value, "FFFFh", needs six
// bytes and fits the buffer.
std::string hexBase(std::uint16_t base) {
  char text[8];
  std::snprintf(text, sizeof text, "%Xh", base);
  return text;
}

// Drops the space and zero padding that ATA strings carry at their end.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// Characters of a fixed-size field, up to its first zero byte.
std::string field(const char* p, std::size_t size) {
  // With no zero byte in the field, all `size` characters are kept.
  std::size_t n = 0;
  while (n < size && p[n] != '\0') ++n;
  return std::string(p, n);
}

// An ATA string of `words` words starting at word `first` of a block whose
// words are stored low byte first.
std::string ataString(const std::uint8_t* block, std::size_t first, std::size_t words) {
  std::string text;
  // The high byte of each word is emitted first: bytes 'B','A' at offsets 0 and 1 yield "AB".
  for (std::size_t i = first; i < first + words; ++i) {
    text += static_cast<char>(block[i * 2 + 1]);
    text += static_cast<char>(block[i * 2]);
  }
  // The text is cut at its first zero before the trailing pad is trimmed.
  return trimmed(field(text.data(), text.size()));
}

// Reads words 23 through 46, so the block must hold at least 94 bytes.
json identifyOf(const std::uint8_t* block) {
  return {{"model", ataString(block, kModelWord, kModelWords)},
          {"revision", ataString(block, kRevisionWord, kRevisionWords)}};
}

json driveAt(std::uint16_t base, bool slave) {
  int channel = 0;
  while (channel < 3 && kChannelBase[static_cast<std::size_t>(channel)] != base) ++channel;
  // Both inquiry and identify start null; the probes overwrite them only when they obtain data,
  // and formatEngine prints "none" for a null.
  return {{"channel", kChannelNames[static_cast<std::size_t>(channel)]},
          {"base", hexBase(base)},
          {"position", slave ? "slave" : "master"},
          {"signature", "ATAPI"},
          {"inquiry", nullptr},
          {"identify", nullptr}};
}

// The port driver's scan of the eight positions, and IDENTIFY PACKET
// DEVICE on each ATAPI drive it found.
json portDriverProbe() {
  // "opened" is the ready key formatEngine checks for this path.
  json result = {{"opened", false}, {"drives", json::array()}};
  MtkDriver driver;
  if (!driver.InstallAndOpen()) {
    // Falls back to a fixed message when the driver gives no reason.
    result["error"] = driver.openFailure.empty() ? "the port driver cannot be opened" : driver.openFailure;
    return result;
  }
  result["opened"] = true;
  for (int position = 0; position < kPositions; ++position) {
    const auto& p = driver.positions[static_cast<std::size_t>(position)];
    // Positions without an ATAPI device produce no record at all.
    if (!p.atapiPresent) continue;
    const auto row = portTableRow(position);
    auto drive = driveAt(row.basePort, row.driveSelect == kSelectSlave);
    drive["inquiry"] = {{"vendor", field(p.entry.vendor, sizeof p.entry.vendor)},
                        {"product", field(p.entry.product, sizeof p.entry.product)},
                        {"revision", field(p.entry.revision, sizeof p.entry.revision)}};
    // AtapiIdentify takes no position, so the selection has to come first.
    driver.SelectDevice(position);
    std::array<std::uint8_t, kIdentifyBlock> block{};
    // A failed identify still lists the drive, with identify left null.
    if (driver.AtapiIdentify(block)) drive["identify"] = identifyOf(block.data());
    result["drives"].push_back(std::move(drive));
  }
  return result;
}

// IDENTIFY PACKET DEVICE through the register window of the selection;
// false when the device does not answer with a data phase in time.
bool identifyThroughRegisters(TNtPort& kit, std::uint16_t base, AtaDriveSelect select, std::array<std::uint8_t, 512>& block) {
  AtaRegisterWindow w(kit, base);
  const auto device = static_cast<std::uint8_t>(select);
  w.write(TaskRegister::DriveHead, device);
  w.write(TaskRegister::Features, 0);
  // Device select and Features are written before the command register, since writing the command
  // starts it.
  w.write(TaskRegister::Command, kIdentifyPacketDevice);
  HiTimer timer;
  timer.Start(true);
  std::uint8_t status = 0;
  for (;;) {
    // Polls about every 50 microseconds.
    timer.WaitMilliseconds(0.05);
    w.write(TaskRegister::DriveHead, device);
    status = w.status();
    if (!(status & kBusy)) break;
    // BSY still set after 2 seconds means no answer.
    if (timer.ElapsedSeconds() > kIdentifyTimeoutSeconds) return false;
  }
  // Needs DRQ set and ERR clear; a status with both bits set is a failure.
  if ((status & (kDataRequest | kError)) != kDataRequest) return false;
  // 256 words fill the 512 bytes, each stored low byte first as ataString expects.
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint16_t word = w.readData();
    block[i * 2] = static_cast<std::uint8_t>(word & 0xFF);
    block[i * 2 + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  return true;
}

// The register primitives' probe of the two legacy channels: reset and the
// signature, INQUIRY over PACKET, then identify.
json primitivesProbe() {
  json result = {{"ready", false}, {"drives", json::array()}};
  TNtPort kit;
  if (!kit.Ready()) {
    result["error"] = kit.Failure().empty() ? "the port kit is not ready" : kit.Failure();
    return result;
  }
  result["ready"] = true;
  AtaPrimitives ata(kit);
  for (const std::uint16_t base : kLegacyChannelBases) {
    for (const auto select : {AtaDriveSelect::Master, AtaDriveSelect::Slave}) {
      std::string identity;
      // A position whose inquiry fails gets no record.
      if (!ata.InquiryAt(base, select, identity)) continue;
      auto drive = driveAt(base, select == AtaDriveSelect::Slave);
      // The abnormal marker sets a flag and leaves inquiry null; an empty identity also leaves it
      // null.
      if (identity == kAbnormalDevice) {
        drive["abnormal"] = true;
      } else if (!identity.empty()) {
        // Vendor (8), product (16), revision (4) as INQUIRY gives them.
        identity.resize(kIdentityLength, ' ');
        drive["inquiry"] = {{"vendor", identity.substr(0, 8)},
                            {"product", identity.substr(8, 16)},
                            {"revision", identity.substr(24, 4)}};
      }
      std::array<std::uint8_t, 512> block{};
      // Identify is tried even when no inquiry data was obtained.
      if (identifyThroughRegisters(kit, base, select, block)) drive["identify"] = identifyOf(block.data());
      result["drives"].push_back(std::move(drive));
    }
  }
  return result;
}

// readyKey names the path's success flag; a false flag prints the stored error, or nothing when
// there is none.
void formatEngine(std::ostringstream& out, const char* title, const json& engine, const char* readyKey) {
  out << title << ":";
  if (!engine[readyKey].get<bool>()) {
    out << " not available (" << engine.value("error", std::string()) << ")\n";
    return;
  }
  if (engine["drives"].empty()) {
    out << " no ATAPI drive\n";
    return;
  }
  out << '\n';
  for (const auto& d : engine["drives"]) {
    // Each drive gives one line, such as primary master (1F0h) ATAPI followed by its inquiry and
    // identify.
    out << "  " << d["channel"].get<std::string>() << ' ' << d["position"].get<std::string>() << " ("
        << d["base"].get<std::string>() << ") " << d["signature"].get<std::string>() << "  inquiry: ";
    if (d["inquiry"].is_null()) {
      // A null inquiry prints the abnormal marker when flagged, otherwise "none".
      out << (d.value("abnormal", false) ? std::string(kAbnormalDevice) : std::string("none"));
    } else {
      // The three inquiry fields are joined with no separator.
      out << '"' << d["inquiry"]["vendor"].get<std::string>() << d["inquiry"]["product"].get<std::string>()
          << d["inquiry"]["revision"].get<std::string>() << '"';
    }
    out << "  identify: ";
    if (d["identify"].is_null()) {
      out << "none";
    } else {
      out << '"' << d["identify"]["model"].get<std::string>() << "\" " << d["identify"]["revision"].get<std::string>();
    }
    out << '\n';
  }
}

}  // namespace

json probePorts() {
  json probe;
  probe["portDriver"] = portDriverProbe();
  probe["primitives"] = primitivesProbe();
  return probe;
}

std::string formatPorts(const json& probe) {
  std::ostringstream out;
  formatEngine(out, "Port driver", probe["portDriver"], "opened");
  formatEngine(out, "ATA register primitives", probe["primitives"], "ready");
  return out.str();
}

}  // namespace zeffra::tools
