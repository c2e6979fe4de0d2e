#include "faults/scsi_engines.h"

#include "app/main_window.h"
#include "faults/isolated.h"
#include "package/descriptor.h"
#include "platform/trace.h"
#include "sim/backend/sim_backend.h"
#include "sim/firmware_image.h"
#include "sim/machine.h"
#include "tools/packer.h"
#include "ui/application.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace zeffra::faults {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t k32k = 32 << 10;
constexpr std::size_t k64k = 64 << 10;
constexpr std::size_t k128k = 128 << 10;
constexpr std::size_t k192k = 192 << 10;
constexpr std::size_t kChunk = 16384;  // the FAh families' transfer unit
constexpr std::size_t kCcFlash = 0x200000;
constexpr std::size_t kCcBootArea = 0x8000;
constexpr std::size_t kCcMainAt = 0x30000;
constexpr std::size_t kCcMainBytes = 0x1B0000;
constexpr const char* kTrayOpenProduct = "DVD RW QX-K770B";
constexpr const char* kProduct = "DVD+-RW QX-3N4TR";

Bytes firmware(std::size_t size, const std::string& product = kProduct, std::uint64_t seed = 99,
               const std::string& textTail = "") {
  sim::FirmwareDescription d;
  d.identity.product = sim::fieldText(product, 16, "product");
  d.identity.revision = "KQ27";
  d.size = size;
  d.seed = seed;
  d.textTail = textTail;
  return sim::makeFirmwareImage(d);
}

// A 36-byte header, the payload, and its sums S (bytes added) and R
// (rotated right, then added), each 16 bits little-endian.
Bytes checksummedFile(const Bytes& payload) {
  std::uint16_t s = 0, r = 0;
  for (const std::uint8_t b : payload) {
    s = static_cast<std::uint16_t>(s + b);
    r = static_cast<std::uint16_t>(static_cast<std::uint16_t>(r >> 1 | r << 15) + b);
  }
  Bytes file(36, 0x5A);
  file.insert(file.end(), payload.begin(), payload.end());
  file.insert(file.end(), {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                           static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8)});
  return file;
}

// What goes before the main area (nothing, or the boot area and what lies
// up to 30000h), the main area's firmware, and the 8-byte trailer.
Bytes ccFile(bool withBootArea) {
  Bytes file;
  if (withBootArea) file = firmware(kCcMainAt, kProduct, 3);
  const Bytes main = firmware(withBootArea ? 0x1F0000 - kCcMainAt : kCcMainBytes);
  file.insert(file.end(), main.begin(), main.end());
  file.insert(file.end(), {0x12, 0x34, 0, 0, 0, 0, 0, 0});
  return file;
}

nlohmann::json drive(std::size_t flashSize, nlohmann::json extra = nlohmann::json::object(),
                     const std::string& product = kProduct) {
  nlohmann::json d = {{"letter", "D"},
                      {"address", {{"port", 1}, {"path", 0}, {"target", 0}, {"lun", 0}}},
                      {"firmware", {{"vendor", "VEXO"}, {"product", product}, {"revision", "KQ26"}, {"size", flashSize}}}};
  for (auto& [key, value] : extra.items()) d[key] = value;
  return d;
}

// Option digits: the image count 1, close interval 2 s, the images
// enciphered, the register check skipped; 8 ends the program after
// success, 13 shows the success box, 19 checks the battery, 23 has the
// updater check the revision the flashed drive reports.
std::string optionDigits(std::vector<int> set) {
  std::string d = "000000000100000000000000000211";
  for (int p : {8, 13, 19, 23}) set.push_back(p);
  for (int p : set) d[static_cast<std::size_t>(p - 1)] = '1';
  return d;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The READ BUFFER probe by which download mode tells a buffer-mode drive
// (64 bytes of buffer 01h): sent once.
constexpr const char* kBufferModeProbe = "3C 01 01 00 00 00 00 00 40";

// Commands the engine sends up to three times until one succeeds.
bool triedThreeTimes(const std::string& cdb) {
  if (startsWith(cdb, kBufferModeProbe)) return false;
  return startsWith(cdb, "3B 05 01") || startsWith(cdb, "3C 01 01") || startsWith(cdb, "3B 06") ||
         startsWith(cdb, "3C 02");
}

// A text field of a trace line; empty when it is absent or not a text (a
// CBh/CCh step line's `step` is the step's number).
std::string text(const nlohmann::json& line, const char* key) {
  const auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How often a command may go out in a row: three for the commands tried
// three times and for a legacy block (a pass that fails at its first block
// starts again there, three passes), nine for a download write; once for
// the CBh programs and steps, the F2h entry and commit, an NVRAM write and
// the final command.
std::optional<int> mostInARow(const std::string& cdb) {
  // A download write fails three times at block 0 of each of the three
  // attempts at a bank or image.
  if (startsWith(cdb, "3B 05 01")) return 9;
  if (triedThreeTimes(cdb) || startsWith(cdb, "F2 03")) return 3;
  // (Not the FAh chunks, whose middle chunks of the tray-open family are
  // alike, nor CC select, sent twice in a row without a boot area.)
  for (const char* once : {"CB", "CC 04", "F2 04", "F2 01", "DF 8A", "DF 0A 00 00 F0"}) {
    if (startsWith(cdb, once)) return 1;
  }
  return std::nullopt;
}

std::vector<nlohmann::json> linesOf(const Outcome& o, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& l : o.trace) {
    if (text(l, "type") == type) out.push_back(l);
  }
  return out;
}

std::atomic<unsigned> runCounter{0};

// The deadline passed: the last lines of the trace say where the run went
// round, then the child ends as a hang.
void hangWithTrace() {
  const auto lines = platform::trace::captured();
  std::fprintf(stderr, "the run passed its bound; the last lines of its trace:\n");
  const std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
  for (std::size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "  %s\n", lines[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  endAsHang();
}

}  // namespace

std::vector<ScsiFamily> scsiFamilies() {
  std::vector<ScsiFamily> out;
  // One image without banks, sent in 4096-byte blocks and read back.
  {
    ScsiFamily f;
    f.name = "download";
    f.drive = drive(k64k);
    f.image = firmware(k64k);
    f.programmed = {{0, 0, k64k}};
    out.push_back(f);
  }
  // Three banks from the vendor page's multi-bank bit, bank 2 enciphered
  // and tagged ((BFh + B4h) modulo 3), the commit of bank 0 with A0h.
  {
    ScsiFamily f;
    f.name = "downloadBanksEncrypted";
    f.drive = drive(k192k, {{"vendorPage",
                             {{"flags", 1},
                              {"encryption", 1},
                              {"bankModulus", 3},
                              {"key", "000102030405060708090A0B0C0D0E0F"}}}});
    f.image = firmware(k192k);
    f.options = {5};
    f.programmed = {{0, 0, k192k}};
    out.push_back(f);
  }
  // 128 KiB through the path for drives that name their flash: two banks,
  // bank 1 first.
  {
    ScsiFamily f;
    f.name = "download128k";
    f.drive = drive(k128k);
    f.image = firmware(k128k);
    f.programmed = {{0, 0, k128k}};
    out.push_back(f);
  }
  // A drive that takes no block over 512 bytes: the whole flash again with
  // 512-byte blocks.
  {
    ScsiFamily f;
    f.name = "downloadFallback512";
    f.drive = drive(k32k, {{"largestBlock", 512}});
    f.image = firmware(k32k);
    f.programmed = {{0, 0, k32k}};
    out.push_back(f);
  }
  // No flash identifier, no vendor page: the F2h set.
  {
    ScsiFamily f;
    f.name = "legacyF2h";
    f.drive = drive(k128k, {{"loader", "legacy"}, {"vendorPage", false}, {"hardware", {{"flashId", nullptr}}}});
    f.image = firmware(k128k);
    f.programmed = {{0, 0, k128k}};
    out.push_back(f);
  }
  // Not a multiple of the block size: the last block goes out short.
  {
    ScsiFamily f;
    f.name = "bufferMode";
    f.drive = drive(k64k, {{"loader", "bufferMode"}});
    f.image = firmware(k64k - 1000);
    f.programmed = {{0, 0, k64k - 1000}};
    out.push_back(f);
  }
  // Whole chunks of the payload are programmed; the tail counts in the sums only.
  {
    ScsiFamily f;
    f.name = "checksummedFAh";
    f.drive = drive(k64k, {{"loader", "checksummed"}});
    f.kindTenth = 'A';
    f.image = checksummedFile(firmware(3 * kChunk + 100));
    f.programmed = {{0, 36, 3 * kChunk}};
    out.push_back(f);
  }
  // The model takes its firmware with the tray open; the image ends in text.
  {
    ScsiFamily f;
    f.name = "trayOpenFAh";
    f.drive = drive(k64k, {{"loader", "trayOpen"}}, kTrayOpenProduct);
    f.product = kTrayOpenProduct;
    f.image = firmware(4 * kChunk - 16, kTrayOpenProduct, 99, "QX-K770B KQ27 OK");
    f.programmed = {{0, 0, 4 * kChunk}};
    out.push_back(f);
  }
  {
    ScsiFamily f;
    f.name = "ccMainArea";
    f.drive = drive(kCcFlash, {{"loader", "cc"}});
    f.image = ccFile(false);
    f.blockSize = 32768;  // 54 pieces of the main area rather than 432
    f.programmed = {{kCcMainAt, 0, kCcMainBytes}};
    out.push_back(f);
  }
  // With option 5 the boot area goes too; the drive resets off the bus in between.
  {
    ScsiFamily f;
    f.name = "ccBootAndMainArea";
    f.drive = drive(kCcFlash, {{"loader", "cc"}});
    f.image = ccFile(true);
    f.blockSize = 32768;
    f.options = {5};
    f.programmed = {{0, 0, kCcBootArea}, {kCcMainAt, kCcMainAt, kCcMainBytes}};
    out.push_back(f);
  }
  // Every post-flash step: two tray cycles, the handshake, the revision
  // check, the read-back verification, the marker and the final command.
  {
    ScsiFamily f;
    f.name = "postFlash";
    f.drive = drive(k32k);
    f.image = firmware(k32k);
    f.options = {18};
    f.trayCycles = 2;
    f.tagFlag = true;
    f.flags = 0x03;
    f.programmed = {{0, 0, k32k}};
    out.push_back(f);
  }
  return out;
}

void PrintTo(const ScsiFamily& family, std::ostream* out) { *out << family.name; }

ScsiEngine::ScsiEngine(ScsiFamily family) : family_(std::move(family)) {}

std::vector<FaultKind> ScsiEngine::kinds() const {
  return {FaultKind::Sense,       FaultKind::NoAnswer, FaultKind::TransportError, FaultKind::Corrupt,
          FaultKind::ShortAnswer, FaultKind::Vanish,   FaultKind::Busy,           FaultKind::NeverFinishes,
          FaultKind::PowerQuery};
}

nlohmann::json ScsiEngine::faultFor(const Cell& cell) {
  // Plausible sense data of a drive that refuses or fails a command.
  static const char* const kSenses[] = {"03/0C/00", "04/44/00", "05/24/00", "05/26/00",
                                        "02/04/01", "06/29/00", "0B/00/00", "02/3A/00"};
  static const double kVanishSeconds[] = {3, 30, 200, 0};
  static const int kErrors[] = {1117, 31, 1167};
  nlohmann::json f = {{"command", cell.key}, {"skip", cell.occurrence}, {"count", 1}};
  const auto s = cell.seed;
  switch (cell.kind) {
    case FaultKind::Sense:
      f["effect"] = "sense";
      f["sense"] = kSenses[s % std::size(kSenses)];
      break;
    case FaultKind::NoAnswer: f["effect"] = "noAnswer"; break;
    case FaultKind::TransportError:
      f["effect"] = "transportError";
      f["error"] = kErrors[s % std::size(kErrors)];
      break;
    case FaultKind::Corrupt:
      f["effect"] = "corrupt";
      f["byte"] = s % 36;
      break;
    case FaultKind::ShortAnswer:
      f["effect"] = "shortAnswer";
      f["bytes"] = s % 8;
      break;
    case FaultKind::Vanish:
      f["effect"] = "vanish";
      f["seconds"] = kVanishSeconds[s % std::size(kVanishSeconds)];
      break;
    case FaultKind::Busy:
      f["effect"] = "busy";
      f["seconds"] = 0;
      break;
    case FaultKind::NeverFinishes: f["effect"] = "neverFinishes"; break;
    case FaultKind::PowerQuery: return nullptr;
  }
  return f;
}

nlohmann::json ScsiEngine::machineFor(const Cell* cell) const {
  nlohmann::json d = family_.drive;
  // On a low battery: the power query decides whether the update may run.
  nlohmann::json power = {{"acLineStatus", 1}, {"batteryFlag", 1}};
  if (cell && cell->kind == FaultKind::PowerQuery) {
    power = {{"acLineStatus", 0}, {"batteryFlag", 2}, {"failAfter", cell->command}};
  } else if (cell) {
    d["faults"] = nlohmann::json::array({faultFor(*cell)});
  }
  return {{"drives", {d}}, {"power", power}};
}

Outcome ScsiEngine::run(const Cell* cell) {
  Outcome o;
  platform::trace::captureInMemory(true);
  platform::trace::clearCaptured();

  // The package: one slot for the drive, edition 8 (0 on success, 259 on failure).
  auto own = ownPackage();
  Bytes package(own.bytes().begin(), own.bytes().end());
  {
    pack::PackageDescription d;
    d.tag = "faults";
    d.title = "Update";
    d.model = "VEXO " + family_.product;
    d.edition = 8;
    d.options = optionDigits(family_.options);
    d.scrambleSeed = 7;
    d.trayCycles = family_.trayCycles;
    d.tagFlag = family_.tagFlag;
    d.flags = family_.flags;
    d.blockSize = family_.blockSize;
    pack::SlotDescription slot;
    slot.image = family_.image;
    slot.start = 0;
    slot.newRevision = "KQ27";
    slot.kindTenth = family_.kindTenth;
    slot.rows = {{"KQ!!", "KQ~~", "VEXO    ", sim::fieldText(family_.product, 16, "product"), ""}};
    d.slots = {slot};
    auto descriptor = PackageDescriptor::over(package);
    pack::fillPackage(*descriptor, d);
  }

  std::string pid = "0";
#if defined(__unix__)
  pid = std::to_string(::getpid());
#endif
  const auto folder = std::filesystem::temp_directory_path() /
                      ("zeffra-faults-" + pid + "-" + std::to_string(runCounter++));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  auto machine = sim::Machine::fromJson(machineFor(cell), folder);
  const auto start = machine->clock().now();
  if (auto* clock = machine->virtualClock()) {
    clock->setDeadline(start + std::chrono::nanoseconds(static_cast<std::int64_t>(boundSeconds() * 1e9)), &hangWithTrace);
  }
  {
    auto backend = std::make_unique<sim::SimBackend>(*machine);
    auto installed = std::make_unique<platform::ScopedBackend>(*backend);
    auto app = std::make_unique<ui::Application>();
    app->initialize();
    std::string error;
    app->answers().parse("Information=OK;Error=OK;Warning=OK", error);
    auto& main = app->createForm<TZeffraMain>(*PackageDescriptor::over(package), std::vector<std::string>{});
    if (!main.stopped()) main.cmdUpdateClick(&main.cmdUpdate);
    app->run();
    o.exitCode = main.exitCode;
    app.reset();
  }
  o.ended = true;
  o.virtualSeconds = std::chrono::duration<double>(machine->clock().now() - start).count();

  const Bytes& flash = machine->drives.at(0)->flash();
  o.flashHoldsImage = std::all_of(family_.programmed.begin(), family_.programmed.end(), [&](const Region& r) {
    return r.flashAt + r.length <= flash.size() && r.imageFrom + r.length <= family_.image.size() &&
           std::equal(family_.image.begin() + static_cast<std::ptrdiff_t>(r.imageFrom),
                      family_.image.begin() + static_cast<std::ptrdiff_t>(r.imageFrom + r.length),
                      flash.begin() + static_cast<std::ptrdiff_t>(r.flashAt));
  });

  // The folder as the program leaves it must load again.
  try {
    machine->save();
    machine.reset();
    auto again = sim::Machine::load(folder);
    o.machineReloads = again != nullptr;
  } catch (const std::exception& e) {
    o.machineReloads = false;
    o.machineError = e.what();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  for (const auto& line : platform::trace::captured()) {
    const auto type = text(line, "type");
    if (type == "scsi" || type == "flash" || type == "update" || type == "exit" || type == "message" ||
        type == "error") {
      o.trace.push_back(line);
    }
    if (type == "update" && text(line, "event") == "result") {
      (line.value("ok", false) ? o.reportedSuccess : o.reportedFailure) = true;
    }
  }
  platform::trace::captureInMemory(false);
  platform::trace::clearCaptured();
  return o;
}

std::string ScsiEngine::ruleAllowingMismatch(const Cell&, const Outcome& o) const {
  bool jobStarted = false;
  for (const auto& l : o.trace) {
    if (text(l, "type") == "update" && text(l, "event") == "jobStarted") jobStarted = true;
  }
  if (!o.reportedSuccess && !o.reportedFailure && !jobStarted && !o.flashHoldsImage) {
    if (o.exitCode == 258) return "no drive matches the package (edition 8 ends with 258 and flashes nothing)";
    std::string last;
    for (const auto& m : linesOf(o, "message")) last = text(m, "caption") + ": " + text(m, "text");
    if (o.exitCode == 259) {
      return "the program stopped before any job (" + (last.empty() ? std::string("no box") : last) +
             "); edition 8 keeps its start value 259";
    }
    return {};
  }
  if (o.reportedSuccess && !o.flashHoldsImage) {
    // A drive that does not identify itself after the flash (it left the
    // machine) gets no revision check, and the job keeps its success.
    for (const auto& l : linesOf(o, "flash")) {
      if (text(l, "step") == "revision" && text(l, "result") == "skipped") {
        return "the revision check is skipped when the drive does not identify itself after the flash (here it had "
               "left the machine), so the job keeps its success";
      }
    }
  }
  if (o.reportedFailure && o.flashHoldsImage) {
    for (const auto& l : linesOf(o, "flash")) {
      const auto step = text(l, "step");
      const auto result = text(l, "result");
      if (step == "revision" && result == "failed") {
        return "the revision check: a drive that does not report the new revision ends the job with 42 (it reported \"" +
               text(l, "reported") + "\")";
      }
      if (step == "verify" && result == "failed") {
        return "the read-back verification: a failed read or an untolerated difference ends the job with 208";
      }
      if (step == "finalCommand" && result == "failed") return "the final vendor command: its failure ends the job with 42";
    }
  }
  return {};
}

std::string ScsiEngine::retryProblem(const Cell& cell, const Outcome& clean, const Outcome& o) const {
  const auto scsi = linesOf(o, "scsi");
  // No command goes out more often in a row than its rule allows.
  for (std::size_t i = 0; i < scsi.size();) {
    const auto cdb = text(scsi[i], "cdb");
    std::size_t j = i + 1;
    while (j < scsi.size() && text(scsi[j], "cdb") == cdb) ++j;
    if (const auto most = mostInARow(cdb); most && static_cast<int>(j - i) > *most) {
      return cdb + " went out " + std::to_string(j - i) + " times in a row, at most " + std::to_string(*most);
    }
    i = j;
  }
  // A command tried three times that failed once is sent once more at once.
  // (Not where the clean run itself failed that command: there the fault
  // only takes one of the tries the run makes anyway.)
  bool failedWhenClean = false;
  {
    std::uint32_t seen = 0;
    for (const auto& l : linesOf(clean, "scsi")) {
      if (text(l, "cdb") == cell.key && seen++ == cell.occurrence) failedWhenClean = l.value("status", 0) != 1;
    }
  }
  if ((cell.kind == FaultKind::Sense || cell.kind == FaultKind::NoAnswer || cell.kind == FaultKind::TransportError) &&
      triedThreeTimes(cell.key) && !failedWhenClean) {
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < scsi.size(); ++i) {
      if (text(scsi[i], "cdb") != cell.key || seen++ != cell.occurrence) continue;
      // The trace's status: 1 good, 2 CHECK CONDITION, 0 failed without sense.
      if (scsi[i].value("status", 0) == 1) return "the faulted command did not fail";
      std::size_t n = 1;
      while (i + n < scsi.size() && text(scsi[i + n], "cdb") == cell.key) ++n;
      if (n != 2) return "the failed " + cell.key + " went out " + std::to_string(n) + " times in a row, not 2 (one retry)";
      break;
    }
  }
  // Whole attempts: at most three per bank or image and block size, one
  // fallback, three passes.
  int fallbacks = 0;
  for (const auto& l : linesOf(o, "flash")) {
    const auto step = text(l, "step");
    if ((step == "bank" || step == "image") && l.value("attempt", 0) > 3) return step + " attempt " + l.dump();
    if ((step == "bufferModePass" || step == "legacyPass") && l.value("pass", 0) > 3) return step + " pass " + l.dump();
    if (step == "fallback") ++fallbacks;
  }
  if (fallbacks > 1) return std::to_string(fallbacks) + " block-size fallbacks, at most one";
  return {};
}

}  // namespace zeffra::faults
