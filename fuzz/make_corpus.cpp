// make-fuzz-corpus <folder>: writes the seed corpus of every fuzz target
// into <folder>/<target>/, from synthetic inputs only: packages filled by
// the packaging code from made-up images, firmware files with the drive's
// INQUIRY template, the example machine files, and the answers the simulated
// machine's drives and IDE channels really give to each target's call
// sequence, recorded in the target's input format.
//
//   make-fuzz-corpus fuzz/corpus     (from the source folder; ZEFFRA_SOURCE
//                                     names it when run from elsewhere)

#include "fuzz/fuzz_support.h"
#include "fuzz/sequences.h"
#include "package/layout.h"
#include "port/mtk_driver.h"
#include "port/port_driver.h"
#include "sim/backend/sim_backend.h"
#include "sim/machine.h"
#include "tools/packer.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zeffra;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v, low byte first, and drops anything higher. For example, 0x12345
// appends 0x45 and then 0x23.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Creates the folder when it is missing and truncates any seed already there with the same name,
// so running the tool again replaces seeds instead of appending to them.
void writeSeed(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void writeSeed(const fs::path& folder, const std::string& name, const std::string& text) {
  writeSeed(folder, name, Bytes(text.begin(), text.end()));
}

// Reads the whole file in binary mode, so bytes arrive exactly as stored. The JSON parse of its
// result throws on malformed text, and main catches that.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Recording the simulated machine's answers -----------------------------

// Passes commands to the simulated drive of one root and writes each answer
// as an AnswerPassThrough record.
class RecordingPassThrough final : public platform::ScsiPassThrough {
 public:
  // `drive` is an index among the CD-ROM roots, not among all roots. `out` is the owner's shared
  // answers buffer, which every recorder appends to in call order.
  RecordingPassThrough(platform::ScsiPassThrough& inner, std::size_t drive, Bytes& out)
      : inner_(inner), drive_(drive), out_(out) {}
  // Keeps only the CD-ROM roots and returns just the one at index `drive_`, so the sequence sees a
  // single drive. An index past the end gives an empty list, and a failed inner query is passed on
  // unchanged. For example, "three-drives" with drive 2 exposes only its third CD-ROM root.
  std::optional<std::vector<std::string>> driveRoots() override {
    auto roots = inner_.driveRoots();
    if (!roots) return roots;
    std::vector<std::string> cdroms;
    for (const auto& r : *roots) {
      if (inner_.driveType(r) == platform::DriveType::CdRom) cdroms.push_back(r);
    }
    if (drive_ >= cdroms.size()) return std::vector<std::string>{};
    return std::vector<std::string>{cdroms[drive_]};
  }
  platform::DriveType driveType(const std::string& root) override { return inner_.driveType(root); }
  platform::OpenResult open(const std::string& root) override { return inner_.open(root); }
  void close(platform::DeviceHandle h) override { inner_.close(h); }
  bool getAddress(platform::DeviceHandle h, platform::ScsiAddress& a, std::uint32_t& e) override {
    return inner_.getAddress(h, a, e);
  }
  // A failed call records one byte: 3 for a semaphore timeout, otherwise 2. A completed call
  // records a flags byte with bit 2 set and bit 0 for CHECK CONDITION. On a check, the sense key
  // (low nibble of sense byte 2), ASC and ASCQ follow. Then come the 16-bit transfer length and,
  // for data-in commands with a buffer, the data itself. A good 36-byte read records 0x04, 0x24,
  // 0x00, then 36 bytes.
  bool passThrough(platform::DeviceHandle h, platform::PassThroughBlock& block, std::uint32_t& error) override {
    const bool ok = inner_.passThrough(h, block, error);
    if (!ok) {
      out_.push_back(error == platform::kErrorSemTimeout ? 3 : 2);
      return ok;
    }
    const auto& r = block.sptd;
    const bool check = r.ScsiStatus == platform::kScsiStatusCheckCondition;
    out_.push_back(static_cast<std::uint8_t>((check ? 1 : 0) | 4));
    if (check) {
      out_.push_back(block.sense[2] & 0x0F);
      out_.push_back(block.sense[12]);
      out_.push_back(block.sense[13]);
    }
    put16(out_, r.DataTransferLength);
    if (r.DataIn == platform::kScsiDataIn && r.DataBuffer)
      out_.insert(out_.end(), r.DataBuffer, r.DataBuffer + r.DataTransferLength);
    return ok;
  }
  bool queryStorageProperty(platform::DeviceHandle h, std::span<std::uint8_t, platform::kStoragePropertyBufferSize> b,
                            std::uint32_t& e) override {
    return inner_.queryStorageProperty(h, b, e);
  }

 private:
  platform::ScsiPassThrough& inner_;
  std::size_t drive_;
  Bytes& out_;
};

// Port reads of the simulated machine, written as AnswerPorts values.
class RecordingPorts final : public platform::PortIo {
 public:
  RecordingPorts(platform::PortIo& inner, Bytes& out) : inner_(inner), out_(out) {}
  bool open(std::string& error) override { return inner_.open(error); }
  // Records each value low byte first, in as many bytes as the width: Byte gives 1, Word gives 2,
  // anything else gives 4. A Word read of 0x1234 appends 0x34, 0x12. Writes are not recorded,
  // because only reads answer the code under test.
  std::uint32_t read(std::uint16_t port, platform::PortWidth width) override {
    const std::uint32_t v = inner_.read(port, width);
    const int n = width == platform::PortWidth::Byte ? 1 : width == platform::PortWidth::Word ? 2 : 4;
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return v;
  }
  void write(std::uint16_t port, std::uint32_t value, platform::PortWidth width) override {
    inner_.write(port, value, width);
  }

 private:
  platform::PortIo& inner_;
  Bytes& out_;
};

// The driver handle's replies, written as ReplyHandle records.
class RecordingHandle final : public MtkDeviceIo {
 public:
  RecordingHandle(std::unique_ptr<MtkDeviceIo> inner, Bytes& out) : inner_(std::move(inner)), out_(out) {}
  // A failure records byte 1. A success records byte 0 and then the whole out span, whatever
  // `returned` says. This matches a ReplyHandle record whose flag bit 1 is clear, which reads back
  // a full block of the same size.
  bool deviceControl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::uint32_t& returned, std::uint32_t& error) override {
    const bool ok = inner_->deviceControl(code, in, out, returned, error);
    if (!ok) {
      out_.push_back(1);
      return ok;
    }
    out_.push_back(0);
    out_.insert(out_.end(), out.begin(), out.end());
    return ok;
  }

 private:
  std::unique_ptr<MtkDeviceIo> inner_;
  Bytes& out_;
};

// Builds a simulated machine from JSON and installs a backend whose scsi() and ports() hand out
// recording wrappers. Code that goes through the platform therefore has every answer appended to
// `answers`. The install is process-wide, so each instance is destroyed before the next is built.
class RecordingMachine {
 public:
  // Members initialise in declaration order: machine_, then backend_, then the recorders. The
  // recorders wrap the base class's unrecorded scsi and ports, so recording never feeds back into
  // itself.
  RecordingMachine(const json& file, std::size_t drive)
      : machine_(sim::Machine::fromJson(file)),
        backend_(*machine_, *this),
        scsi_(backend_.simScsi(), drive, answers),
        ports_(backend_.simPorts(), answers) {
    platform::install(&backend_);
  }
  // Installs and starts the port driver as the engine does, so the machine
  // grants port access; what that sent is not part of the seed.
  void openPorts() {
    portDriver_ = std::make_unique<MtkDriver>();
    // A failed install throws with the driver's own failure text; main reports it and exits with
    // 1.
    if (!portDriver_->InstallAndOpen()) throw std::runtime_error("port driver: " + portDriver_->openFailure);
    answers.clear();
  }
  // The port driver is released while the backend is still installed. Only then is the global
  // backend cleared, so nothing reaches this machine's members after they are gone.
  ~RecordingMachine() {
    portDriver_.reset();
    platform::install(nullptr);
  }
  // Unrecorded ports. Port mode 0 builds its PortDriver on these, so that seed holds only the
  // handle's replies and no register reads.
  platform::PortIo& simPorts() { return backend_.simPorts(); }
  Bytes answers;

 private:
  // Overrides scsi() and ports() to return the owner's recorders. simScsi() and simPorts() still
  // reach the base versions directly.
  class Backend final : public sim::SimBackend {
   public:
    Backend(sim::Machine& m, RecordingMachine& owner) : SimBackend(m), owner_(owner) {}
    platform::ScsiPassThrough& scsi() override { return owner_.scsi_; }
    platform::PortIo& ports() override { return owner_.ports_; }
    platform::ScsiPassThrough& simScsi() { return SimBackend::scsi(); }
    platform::PortIo& simPorts() { return SimBackend::ports(); }

   private:
    RecordingMachine& owner_;
  };
  std::unique_ptr<sim::Machine> machine_;
  Backend backend_;
  RecordingPassThrough scsi_;
  RecordingPorts ports_;
  std::unique_ptr<MtkDriver> portDriver_;
};

// Reads <source>/examples/machines/<name>/machine.json; a malformed file throws from json::parse.
json exampleMachine(const fs::path& source, const std::string& name) {
  return json::parse(readText(source / "examples/machines" / name / "machine.json"));
}

// A drive on every one of the eight positions (an empty position is probed
// 101 times, which would make the seeds large), the first with `extra`.
json portMachine(const std::string& chip, json extra = json::object()) {
  // Position i goes to channel i/2, as master for even i and slave for odd i. Position 5, for
  // example, is the tertiary slave. Letters run from D: to K: and revisions from PA00 to PA07.
  const char* channels[] = {"primary", "secondary", "tertiary", "quaternary"};
  json drives = json::array();
  json positions = json::array();
  for (int i = 0; i < 8; ++i) {
    drives.push_back({{"letter", std::string(1, static_cast<char>('D' + i)) + ":"},
                      {"firmware",
                       {{"vendor", "VEXO"}, {"product", "DVD-ROM QX-P64"}, {"revision", "PA0" + std::to_string(i)},
                        {"size", 64 * 1024}}}});
    json position = {{"channel", channels[i / 2]}, {"position", i % 2 ? "slave" : "master"}, {"drive", i}, {"chip", chip}};
    if (i == 0) {
      // Keys of `extra` are added to or overwrite the first position only, as with {"ultraDma",
      // 4}.
      for (auto& [k, v] : extra.items()) position[k] = v;
    }
    positions.push_back(position);
  }
  return {{"drives", drives}, {"ide", {{"positions", positions}}}};
}

// A single 512 KiB drive D: on the primary master, reached with serial flash access through the
// given family value and SPI chip name.
json serialMachine(const std::string& chip, int family) {
  return {{"drives", json::array({{{"letter", "D:"},
                                   {"firmware",
                                    {{"vendor", "VEXO"}, {"product", "DVD-RW SX-16"}, {"revision", "SA01"},
                                     {"size", 512 * 1024}}}}})},
          {"ide",
           {{"positions", json::array({{{"channel", "primary"},
                                        {"position", "master"},
                                        {"drive", 0},
                                        {"flashAccess", "serial"},
                                        {"family", family},
                                        {"spiChip", chip}}})}}}};
}

// For each case, a fresh machine is built, the mode byte is recorded first, and then driveSequence
// runs with that same mode. Each seed is therefore the mode byte followed by every answer in call
// order. Names look like "seed-three-drives-1-05".
void driveSeeds(const fs::path& source, const fs::path& out) {
  struct Case {
    std::string machine;
    std::size_t drive;
    std::uint8_t mode;
  };
  const Case cases[] = {{"demo", 0, 0x00}, {"demo", 0, 0x01}, {"demo", 0, 0x16}, {"three-drives", 0, 0x00},
                        {"three-drives", 1, 0x05}, {"three-drives", 2, 0x0A}};
  for (const auto& c : cases) {
    RecordingMachine m(exampleMachine(source, c.machine), c.drive);
    m.answers.push_back(c.mode);
    fuzz::driveSequence(c.mode);
    char name[64];
    std::snprintf(name, sizeof name, "seed-%s-%zu-%02x", c.machine.c_str(), c.drive, c.mode);
    writeSeed(out / "device_answers", name, m.answers);
  }
}

// The leading byte 0, 1 or 2 selects the port_replies mode, which that target takes as its first
// byte modulo 3. Mode 0 is handle replies, mode 1 is register reads under MtkDriver, and mode 2 is
// the serial engine.
void portSeeds(const fs::path& out) {
  const struct {
    const char* name;
    json machine;
  } mtk[] = {{"sst39sf512", portMachine("SST39SF512")},
             {"w29ee512-udma", portMachine("W29EE512", {{"ultraDma", 4}})}};
  for (const auto& c : mtk) {
    {
      RecordingMachine m(c.machine, 0);
      m.openPorts();
      // Mode 0: only the RecordingHandle writes, because its PortDriver sits on the unrecorded
      // simulated ports.
      m.answers.push_back(0);
      fuzz::mtkSequence(std::make_unique<RecordingHandle>(
          std::make_unique<PortDriver>(m.simPorts(), DriverFamily::Nt), m.answers));
      writeSeed(out / "port_replies", std::string("seed-replies-") + c.name, m.answers);
    }
    {
      RecordingMachine m(c.machine, 0);
      m.openPorts();
      // Mode 1: platform::ports() is the installed recording wrapper, so each register value
      // MtkDriver reads through PortDriver lands in the seed.
      m.answers.push_back(1);
      // The port driver reads through the recording seam.
      fuzz::mtkSequence(std::make_unique<PortDriver>(platform::ports(), DriverFamily::Nt));
      writeSeed(out / "port_replies", std::string("seed-registers-") + c.name, m.answers);
    }
  }
  const struct {
    const char* name;
    const char* chip;
    int family;
  } serial[] = {{"m25p40", "M25P40", 0x72}, {"sst25lf020a", "SST25LF020A", 0x72}, {"w25b40-71", "W25B40", 0x71}};
  for (const auto& c : serial) {
    RecordingMachine m(serialMachine(c.chip, c.family), 0);
    // Mode 2: serialSequence takes its ports from platform::backend(), which here is the recording
    // backend.
    m.answers.push_back(2);
    fuzz::serialSequence();
    writeSeed(out / "port_replies", std::string("seed-serial-") + c.name, m.answers);
  }
}

// ---- Packages and firmware files --------------------------------------------

Bytes syntheticImage(std::size_t size, std::uint8_t seed) {
  // Byte i is (i * 31 + seed) mod 256. With seed 3, the image starts 3, 34, 65, 96.
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return image;
}

// The drive's INQUIRY template as a firmware image carries it.
Bytes inquiryTemplate(const std::string& vendor, const std::string& product, const std::string& revision) {
  // A fixed 8-byte header, then vendor (8 bytes), product (16) and revision (4). That makes 36
  // bytes in all.
  Bytes t = {0x05, 0x80, 0x00, '2', 0x1F, 0, 0, 0};
  auto field = [&](const std::string& s, std::size_t n) {
    // Each field is cut at n characters or padded with spaces up to n.
    for (std::size_t i = 0; i < n; ++i) t.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ');
  };
  field(vendor, 8);
  field(product, 16);
  field(revision, 4);
  return t;
}

json demoDescription(const fs::path& source) {
  json d = json::parse(readText(source / "examples/packages/demo.json"));
  return d;
}

// Builds both package seed folders. A 4096-byte image carries the INQUIRY template at offset 512.
// It is written to a temporary folder named after the process id, whole as KQ27.bin and as its
// first 2048 bytes as KQ28.bin. Four descriptions derived from the demo package are each saved as
// text for pack_description and packed for package_block.
void packageSeeds(const fs::path& source, const fs::path& out) {
  const fs::path folder = fs::temp_directory_path() / ("zeffra-corpus-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  Bytes image = syntheticImage(4096, 3);
  const Bytes t = inquiryTemplate("VEXO", "DVD+-RW QX-3N4TR", "KQ27");
  std::copy(t.begin(), t.end(), image.begin() + 512);
  {
    std::ofstream f(folder / "KQ27.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::ofstream g(folder / "KQ28.bin", std::ios::binary);
    f.flush();
    g.write(reinterpret_cast<const char*>(image.data()), 2048);
  }

  json plain = demoDescription(source);
  json enciphered = plain;
  // Assigning to std::string requires "options" to be a JSON string; otherwise nlohmann throws and
  // main exits with 1.
  std::string options = enciphered["options"];
  options[28] = '1';  // position 29: images stored enciphered
  enciphered["options"] = options;
  json two = plain;
  // The second slot starts as a copy of the first, then gets its own file, a start of 8192 and
  // revision KQ28.
  two["slots"].push_back(two["slots"][0]);
  two["slots"][1]["firmware"] = "KQ28.bin";
  two["slots"][1]["start"] = 8192;
  two["slots"][1]["newRevision"] = "KQ28";
  std::string twoOptions = two["options"];
  twoOptions[9] = '2';  // position 10: two images
  two["options"] = twoOptions;
  json extended = plain;
  extended["slots"][0]["rows"][0]["revisionLow"] = "KQ27A01";
  extended["slots"][0]["newRevision"] = "KQ27A02";

  const struct {
    const char* name;
    json description;
  } packages[] = {{"demo", plain}, {"enciphered", enciphered}, {"two-slots", two}, {"extended-revision", extended}};
  // One block is reused for every package. pack_description relies on filling starting from a copy
  // of the whole template block, so one package leaves nothing in the next.
  fuzz::PackageBlock block;
  for (const auto& p : packages) {
    json d = p.description;
    // Set after copying, so both the text seed and the packed seed name the file that exists.
    d["slots"][0]["firmware"] = "KQ27.bin";
    writeSeed(out / "pack_description", std::string("seed-") + p.name, d.dump(2));
    auto description = pack::parseDescription(d, folder);
    auto package = block.descriptor();
    pack::fillPackage(package, description);
    // The seed follows package_block's input order: head bytes, then tail bytes, then the start of
    // the image area. Only 12 KiB of the area is kept, below that target's 64 KiB prefix.
    Bytes seed(block.head().begin(), block.head().end());
    seed.insert(seed.end(), block.tail().begin(), block.tail().end());
    const auto area = package.imageArea();
    seed.insert(seed.end(), area.begin(), area.begin() + 12 * 1024);
    writeSeed(out / "package_block", std::string("seed-") + p.name, seed);
  }
  fs::remove_all(folder);
}

// Each seed is a leading byte, optional little-endian 16-bit values written by put16, and then
// template or file bytes, matching the firmware_file target's input layout as the comments below
// describe.
void firmwareSeeds(const fs::path& out) {
  const fs::path dir = out / "firmware_file";
  const Bytes a = inquiryTemplate("VEXO", "DVD+-RW QX-3N4TR", "KQ27");
  // Padded to 128 KiB, the template at offset 0x100.
  Bytes s = {0x00};
  put16(s, 0);
  put16(s, 0x10);
  s.insert(s.end(), a.begin(), a.end());
  writeSeed(dir, "seed-padded-128k", s);
  // 256 KiB and 300 bytes more, with "/S" and "/F".
  s[0] = 0x31;
  s[1] = 0x2C;
  s[2] = 0x01;
  writeSeed(dir, "seed-padded-256k-switches", s);
  // A "BOOT" template first, the real one after it.
  Bytes boot = {0x02};
  put16(boot, 0);
  put16(boot, 0);
  const Bytes b = inquiryTemplate("", "BOOT", "0100");
  boot.insert(boot.end(), b.begin(), b.end());
  boot.insert(boot.end(), 64, 0xFF);
  boot.insert(boot.end(), a.begin(), a.end());
  writeSeed(dir, "seed-boot-template-first", boot);
  // The second pattern: 80h 00h "23" before the revision.
  Bytes second = {0x00};
  put16(second, 0);
  put16(second, 4);
  const Bytes ident = {0x80, 0x00, '2', '3', 0x00};
  second.insert(second.end(), ident.begin(), ident.end());
  // The identity text follows the five ident bytes directly, with no separator.
  const std::string id = "  VEXO    DVD+-RW QX-3N4TRKQ27";
  second.insert(second.end(), id.begin(), id.end());
  writeSeed(dir, "seed-second-pattern", second);
  // A whole small file with a text tail.
  Bytes tail = {0x06};
  const Bytes body = syntheticImage(600, 9);
  tail.insert(tail.end(), body.begin(), body.end());
  tail.insert(tail.end(), a.begin(), a.end());
  const std::string text = "VEXO-QX3N4T-KQ27";
  tail.insert(tail.end(), text.begin(), text.end());
  writeSeed(dir, "seed-text-tail", tail);
  // A size no firmware has.
  writeSeed(dir, "seed-wrong-size", Bytes{0x07, 1, 2, 3, 4, 5});
  // With a backup's side file whose digest does not match.
  const std::string side = json{{"format", "zeffra-flash-backup"},
                                {"version", 1},
                                {"sha256", std::string(64, 'a')},
                                {"flashSize", 131072}}
                               .dump();
  // The side file's text is preceded by its length as a 16-bit value, so a text longer than 65535
  // bytes would lose its high bits.
  Bytes withSide = {0x08};
  put16(withSide, static_cast<std::uint32_t>(side.size()));
  withSide.insert(withSide.end(), side.begin(), side.end());
  put16(withSide, 0);
  put16(withSide, 0);
  withSide.insert(withSide.end(), a.begin(), a.end());
  writeSeed(dir, "seed-side-file", withSide);
}

// Two example machines, the generated port and serial machines, and an empty object. All are
// written with one-space indentation.
void machineSeeds(const fs::path& source, const fs::path& out) {
  const fs::path dir = out / "machine_file";
  writeSeed(dir, "seed-demo", exampleMachine(source, "demo").dump(1));
  writeSeed(dir, "seed-three-drives", exampleMachine(source, "three-drives").dump(1));
  writeSeed(dir, "seed-port", portMachine("SST39SF512", {{"ultraDma", 4}}).dump(1));
  writeSeed(dir, "seed-serial", serialMachine("M25P40", 0x72).dump(1));
  writeSeed(dir, "seed-empty", std::string("{}"));
}

}  // namespace

// Exit code 2 means a usage error, 1 means any exception, and 0 means success. Files come from
// ZEFFRA_SOURCE or, if it is unset, the current folder. An exception stops the remaining steps,
// but seeds already written stay on disk.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make-fuzz-corpus <folder>\n";
    return 2;
  }
  const char* sourceEnv = std::getenv("ZEFFRA_SOURCE");
  const fs::path source = sourceEnv ? fs::path(sourceEnv) : fs::current_path();
  const fs::path out = argv[1];
  try {
    packageSeeds(source, out);
    firmwareSeeds(out);
    machineSeeds(source, out);
    driveSeeds(source, out);
    portSeeds(out);
  } catch (const std::exception& e) {
    std::cerr << "make-fuzz-corpus: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
