#include "port/ata_primitives.h"

#include "platform/platform.h"
#include "sim/backend/sim_backend.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

namespace zeffra {
namespace {

using nlohmann::json;

// A drive on the primary master and an ATA disk that stays busy on the
// primary slave, reached through the port kit of a simulated Windows.
class AtaRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    json drive = {{"letter", "D:"},
                  {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW SX-16"}, {"revision", "SA01"}, {"size", 32768}}}};
    json positions = json::array({{{"channel", "primary"}, {"position", "master"}, {"drive", 0}, {"flashAccess", "none"}},
                                  {{"channel", "primary"}, {"position", "slave"}, {"disk", {{"busy", true}}}}});
    machine = sim::Machine::fromJson({{"drives", json::array({drive})}, {"ide", {{"positions", positions}}}});
    backend = std::make_unique<sim::SimBackend>(*machine);
    scoped = std::make_unique<platform::ScopedBackend>(*backend);
    kit = std::make_unique<TNtPort>();
    ASSERT_TRUE(kit->Ready()) << kit->Failure();
    ata = std::make_unique<AtaPrimitives>(*kit);
    ata->setCommandTimeout(1.0);
  }
  void TearDown() override {
    ata.reset();
    kit.reset();
    scoped.reset();
  }

  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::SimBackend> backend;
  std::unique_ptr<platform::ScopedBackend> scoped;
  std::unique_ptr<TNtPort> kit;
  std::unique_ptr<AtaPrimitives> ata;
};

TEST_F(AtaRegisters, TheKitIsPreparedOnTheSimulatedWindows) {
  auto& files = platform::files();
  const auto dir = files.systemDirectory();
  EXPECT_EQ(files.readFile(dir + "\\ntport.dll")->size(), kNtPortLibrarySize);
  EXPECT_EQ(files.readFile(dir + "\\drivers\\zntport.sys")->size(), kNtPortDriverSize);
  EXPECT_TRUE(platform::registry().keyExists(platform::RegistryRoot::LocalMachine, std::string(kNtPortServiceKey)));
  EXPECT_TRUE(platform::services().exists("zntport"));
}

TEST_F(AtaRegisters, ADataPhaseLongerThanTheBufferIsReadAndDiscarded) {
  std::array<std::uint8_t, 10> small{};
  AtaCommandOutcome outcome;
  EXPECT_TRUE(ata->PacketCommand(0x1F0, AtaDriveSelect::Master, kInquiryCdb, outcome, small, 96, PacketDirection::In));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.bytesTransferred, 10u);
  EXPECT_EQ(std::string(small.begin() + 8, small.end()), "VE");
  // The drive was left with nothing to send: the next command runs.
  std::string text;
  EXPECT_TRUE(ata->InquiryAt(0x1F0, AtaDriveSelect::Master, text));
  EXPECT_EQ(text, "VEXO    DVD-RW SX-16    SA01");
}

TEST_F(AtaRegisters, ADriveAskingForMoreThanTheCallerHasGetsZeros) {
  // WRITE BUFFER with 16 bytes announced, 4 supplied: without the padding
  // the drive would wait for the rest and the command would time out.
  const AtaCdb writeBuffer{0x3B, 0x02, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
  std::array<std::uint8_t, 4> four{1, 2, 3, 4};
  AtaCommandOutcome outcome;
  ata->PacketCommand(0x1F0, AtaDriveSelect::Master, writeBuffer, outcome, four, 16, PacketDirection::Out);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_NE(outcome.status, 0);
  std::string text;
  EXPECT_TRUE(ata->InquiryAt(0x1F0, AtaDriveSelect::Master, text));
  EXPECT_EQ(text, "VEXO    DVD-RW SX-16    SA01");
}

TEST_F(AtaRegisters, ADeviceBusyPastTheTimeoutIsResetAndTheCommandTimesOut) {
  AtaCommandOutcome outcome;
  std::array<std::uint8_t, 96> data{};
  EXPECT_FALSE(ata->PacketCommand(0x1F0, AtaDriveSelect::Slave, kInquiryCdb, outcome, data, 96, PacketDirection::In));
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.bytesTransferred, 0u);
  EXPECT_GT(outcome.elapsedSeconds, 1.0);
  EXPECT_EQ(outcome.lastCdb, kInquiryCdb);
  EXPECT_EQ(machine->ideBus().commandsSeen(sim::IdeChannelIndex::Primary, sim::IdePosition::Slave, 0x08), 1u);
}

TEST_F(AtaRegisters, AnErrorBringsTheSenseData) {
  // READ(10) of an empty drive: not ready, medium not present.
  const AtaCdb read10{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  std::array<std::uint8_t, 2048> data{};
  AtaCommandOutcome outcome;
  EXPECT_FALSE(ata->PacketCommand(0x1F0, AtaDriveSelect::Master, read10, outcome, data, 2048, PacketDirection::In));
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.senseKey, 2);
  EXPECT_EQ(outcome.asc, 0x3A);
}

TEST_F(AtaRegisters, EnteringFlashModeFailsOnADriveWithoutOne) {
  ata->setSelection(0x1F0, AtaDriveSelect::Master);
  EXPECT_FALSE(ata->EnterFlashMode());
  // The layout is unknown until a family is detected: counts are not set.
  EXPECT_FALSE(ata->SetTransferCounts(1, 1));
}

}  // namespace
}  // namespace zeffra
