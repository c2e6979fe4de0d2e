/*
 * Checks probePorts and formatPorts against a simulated machine. The fixture builds an IDE layout
 * with an ATA disk on the primary master and two optical drives on the secondary channel, and
 * installs a simulated backend for the life of each test. The first test compares both engines'
 * drive lists with exact JSON, counts the commands each drive received, and searches the printed
 * table for expected text. The second test gives formatPorts a hand-built probe in which one
 * engine could not reach the ports, so it needs no backend.
 */
#include "tools/port_probe.h"

#include "platform/platform.h"
#include "sim/backend/sim_backend.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <memory>

namespace zeffra::tools {
namespace {

using nlohmann::json;

// Builds one entry of the machine's "drives" list. Every drive gets the same vendor and firmware
// size, so the drives differ only by letter, product and revision.
json opticalDrive(const std::string& letter, const std::string& product, const std::string& revision) {
  return {{"letter", letter},
          {"firmware", {{"vendor", "VEXO"}, {"product", product}, {"revision", revision}, {"size", 32768}}}};
}

// Two drives on the secondary channel, the slave without an answer to
// IDENTIFY PACKET DEVICE, and an ATA disk on the primary master: what both
// port-level engines find there.
class PortProbe : public ::testing::Test {
 protected:
  // Runs before each test, so each test sees a fresh machine with every command count at zero.
  void SetUp() override {
    // The "drive" index picks an entry of the "drives" array: 0 is the D: drive and 1 is the E:
    // drive. The slave is set up so it does not answer IDENTIFY PACKET DEVICE, which is why its
    // "identify" is null below.
    json positions = json::array(
        {{{"channel", "primary"}, {"position", "master"}, {"disk", {{"model", "SIMDISK 80G"}}}},
         {{"channel", "secondary"}, {"position", "master"}, {"drive", 0}, {"flashAccess", "none"}},
         {{"channel", "secondary"}, {"position", "slave"}, {"drive", 1}, {"flashAccess", "none"}, {"answersIdentify", false}}});
    machine = sim::Machine::fromJson({{"drives", json::array({opticalDrive("D:", "DVD-ROM QX-P64", "PA01"),
                                                              opticalDrive("E:", "DVD-RW SX-16", "SA01")})},
                                      {"ide", {{"positions", positions}}}});
    // The backend keeps a reference to *machine. Members are destroyed in reverse order, so scoped
    // goes first, then backend, and machine last.
    backend = std::make_unique<sim::SimBackend>(*machine);
    // The backend stays installed for as long as scoped lives, which is the whole test. probePorts
    // talks to this simulated machine through it.
    scoped = std::make_unique<platform::ScopedBackend>(*backend);
  }

  // Declared before backend and scoped so that it outlives both of them.
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::SimBackend> backend;
  std::unique_ptr<platform::ScopedBackend> scoped;
};

TEST_F(PortProbe, BothEnginesFindTheTwoDrivesBySignatureWithInquiryAndIdentify) {
  const auto probe = probePorts();
  // The test stops here if an engine could not open or ready the ports. The dump prints the whole
  // probe to show why.
  ASSERT_TRUE(probe["portDriver"]["opened"].get<bool>()) << probe.dump(2);
  ASSERT_TRUE(probe["primitives"]["ready"].get<bool>()) << probe.dump(2);
  // The INQUIRY fields keep their fixed-width space padding (8 bytes of vendor, 16 of product).
  // The identify model keeps the vendor's padding but ends without the product's trailing blanks.
  const json master = {{"channel", "secondary"},
                       {"base", "170h"},
                       {"position", "master"},
                       {"signature", "ATAPI"},
                       {"inquiry", {{"vendor", "VEXO    "}, {"product", "DVD-ROM QX-P64  "}, {"revision", "PA01"}}},
                       {"identify", {{"model", "VEXO    DVD-ROM QX-P64"}, {"revision", "PA01"}}}};
  // The slave answers INQUIRY but not identify, so its "identify" must be null rather than
  // missing.
  const json slave = {{"channel", "secondary"},
                      {"base", "170h"},
                      {"position", "slave"},
                      {"signature", "ATAPI"},
                      {"inquiry", {{"vendor", "VEXO    "}, {"product", "DVD-RW SX-16    "}, {"revision", "SA01"}}},
                      {"identify", nullptr}};
  // Both engines must give exactly the same array. The disk on the primary channel must not appear
  // in it, and the master must come before the slave.
  for (const char* engine : {"portDriver", "primitives"}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(probe[engine]["drives"], json::array({master, slave})) << probe.dump(2);
  }

  // Reset, INQUIRY and identify only: no flash access mode, no DMA setting.
  for (const auto position : {sim::IdePosition::Master, sim::IdePosition::Slave}) {
    // These two command codes must never reach either secondary drive. The code checked below must
    // have reached each drive at least once.
    for (const std::uint8_t command : {0x80, 0xEF}) {
      EXPECT_EQ(machine->ideBus().commandsSeen(sim::IdeChannelIndex::Secondary, position, command), 0u) << int(command);
    }
    // A count above zero, not an exact count, is enough: either engine may send this command more
    // than once.
    EXPECT_GT(machine->ideBus().commandsSeen(sim::IdeChannelIndex::Secondary, position, 0x08), 0u);
  }
  // The disk was asked to identify itself by the port driver, and is not listed.
  EXPECT_EQ(machine->ideBus().commandsSeen(sim::IdeChannelIndex::Primary, sim::IdePosition::Master, 0xA0), 0u);

  // Both sections are searched by substring, so lines before or after them do not matter.
  const auto table = formatPorts(probe);
  // Inside quotes, the INQUIRY text is vendor, product and revision joined with no separator. The
  // identify text shows the quoted model followed by the bare revision. A null identify prints as
  // "none".
  EXPECT_NE(table.find("Port driver:\n  secondary master (170h) ATAPI  inquiry: \"VEXO    DVD-ROM QX-P64  PA01\"  "
                       "identify: \"VEXO    DVD-ROM QX-P64\" PA01\n  secondary slave (170h) ATAPI  inquiry: "
                       "\"VEXO    DVD-RW SX-16    SA01\"  identify: none\n"),
            std::string::npos)
      << table;
  // Only the start of the primitives section is checked. Its drive lines are the same as the port
  // driver's, which the JSON comparison above already proved.
  EXPECT_NE(table.find("ATA register primitives:\n  secondary master"), std::string::npos) << table;
}

// Uses a plain TEST with no fixture: formatPorts only reads the JSON it is given, so no backend is
// installed.
TEST(PortProbeFormat, AnEngineThatCannotReachThePortsSaysWhy) {
  // The drive lists are empty for both engines. Only the port driver carries an error.
  const json probe = {{"portDriver", {{"opened", false}, {"error", "port access needs root"}, {"drives", json::array()}}},
                      {"primitives", {{"ready", true}, {"drives", json::array()}}}};
  // A failed engine prints "not available" with its error in parentheses. A ready engine with no
  // drives prints "no ATAPI drive". Each section takes exactly one line.
  EXPECT_EQ(formatPorts(probe),
            "Port driver: not available (port access needs root)\nATA register primitives: no ATAPI drive\n");
}

}  // namespace
}  // namespace zeffra::tools
