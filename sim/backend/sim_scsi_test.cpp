/*
 * Tests for the pass-through seam (SimScsi) and the ASPI seam (SimAspi), each run against a
 * machine built from JSON. SimScsi cases open a drive by its root, send command blocks through
 * passThrough and check the status, sense bytes, moved-byte count, error code and simulated time
 * against the drive's log and settings. SimAspi cases drive the layer through load, sendCommand
 * and unload, and move the virtual clock so that delayed answers complete. Malformed pass-through
 * blocks are checked as one parameterised suite, one spoiled field per case.
 */
#include "sim/backend/sim_scsi.h"

#include <gtest/gtest.h>

namespace zeffra::sim {
using namespace platform;
namespace {

using nlohmann::json;

// A drive entry with 65536 bytes of firmware at port 0, target 0; callers pass a string in place
// of the address object to get the address query's other answers.
json drive(const std::string& letter, json address = {{"port", 0}, {"target", 0}}) {
  return {{"letter", letter}, {"address", std::move(address)}, {"firmware", {{"size", 65536}}}};
}

// Simulated time since the clock's epoch, in seconds, so a test can measure how long a call took
// on the machine's clock.
double seconds(sim::Machine& m) { return std::chrono::duration<double>(m.clock().now()).count(); }

// A valid pass-through block: 12-byte command slot, 18 bytes of sense at the fixed offset and a
// 30-second timeout, which the timeout test relies on. Command bytes not given keep their default
// value.
PassThroughBlock request(std::vector<std::uint8_t> cdb, std::uint8_t direction = kScsiDataUnspecified,
                         std::uint8_t* buffer = nullptr, std::uint32_t length = 0) {
  PassThroughBlock b;
  b.sptd.Length = kPassThroughDirectLength;
  b.sptd.CdbLength = 12;
  b.sptd.SenseInfoLength = 18;
  b.sptd.SenseInfoOffset = kPassThroughSenseOffset;
  b.sptd.DataIn = direction;
  b.sptd.DataBuffer = buffer;
  b.sptd.DataTransferLength = length;
  b.sptd.TimeOutValue = 30;
  std::copy(cdb.begin(), cdb.end(), b.sptd.Cdb.begin());
  return b;
}

TEST(SimScsi, RootsTypesAndTheThreeAnswersOfTheAddressQuery) {
  auto m = sim::Machine::fromJson(
      {{"drives", {drive("F:", "zeroLength"), drive("D:", {{"port", 1}, {"path", 0}, {"target", 1}, {"lun", 0}}), drive("E:", "fails")}}});
  SimScsi scsi(*m);
  // Roots come back in letter order with a trailing backslash, and include C:, which no drive
  // entry in this machine names.
  EXPECT_EQ(scsi.driveRoots(), (std::vector<std::string>{"C:\\", "D:\\", "E:\\", "F:\\"}));
  EXPECT_EQ(scsi.driveType("C:\\"), DriveType::Fixed);
  // The letter is matched regardless of case.
  EXPECT_EQ(scsi.driveType("d:\\"), DriveType::CdRom);
  EXPECT_EQ(scsi.driveType("Q:\\"), DriveType::NoRootDir);
  EXPECT_EQ(scsi.open("Q:\\").error, kErrorFileNotFound);

  // Each query opens and closes its own handle, so the three address answers do not share one.
  const auto address = [&](const char* root, ScsiAddress& a, std::uint32_t& error) {
    const auto h = scsi.open(root);
    EXPECT_NE(h.handle, kInvalidDeviceHandle);
    const bool ok = scsi.getAddress(h.handle, a, error);
    scsi.close(h.handle);
    return ok;
  };
  ScsiAddress a;
  std::uint32_t error = 0;
  ASSERT_TRUE(address("D:\\", a, error));
  EXPECT_EQ(a.Length, 8u);
  EXPECT_EQ(a.PortNumber, 1);
  EXPECT_EQ(a.TargetId, 1);
  // An address of "fails" makes the query itself fail with invalid function; "zeroLength" (checked
  // next) makes it succeed with a Length of 0.
  EXPECT_FALSE(address("E:\\", a, error));
  EXPECT_EQ(error, kErrorInvalidFunction);
  ASSERT_TRUE(address("F:\\", a, error));
  EXPECT_EQ(a.Length, 0u);
}

// One malformed variant of a valid request: the field to spoil and the error the seam must give
// for it.
struct BadRequest {
  const char* name;
  void (*spoil)(PassThroughBlock&);
  std::uint32_t error;
};

class PassThroughChecks : public ::testing::TestWithParam<BadRequest> {};

TEST_P(PassThroughChecks, RefuseMalformedRequestsBeforeTheDrive) {
  auto m = sim::Machine::fromJson({{"drives", {drive("D:")}}});
  SimScsi scsi(*m);
  const auto h = scsi.open("D:\\");
  std::uint8_t buffer[96];
  auto b = request({0x12, 0, 0, 0, 96}, kScsiDataIn, buffer, sizeof buffer);
  GetParam().spoil(b);
  std::uint32_t error = 0;
  // Cleared just before the call, so the final check sees only what this refused request
  // delivered, which must be nothing.
  m->drives[0]->clearReceived();
  EXPECT_FALSE(scsi.passThrough(h.handle, b, error));
  EXPECT_EQ(error, GetParam().error);
  EXPECT_TRUE(m->drives[0]->received().empty());
}

// From a valid 96-byte INQUIRY: a wrong structure length, CDB lengths outside 1 to 16, sense that
// does not fit, an unknown direction, a null buffer with a non-zero length (an access error, not a
// parameter error) and one byte more than 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassThroughChecks,
    ::testing::Values(BadRequest{"Length", [](PassThroughBlock& b) { b.sptd.Length = 48; }, kErrorInvalidParameter},
                      BadRequest{"NoCdb", [](PassThroughBlock& b) { b.sptd.CdbLength = 0; }, kErrorInvalidParameter},
                      BadRequest{"LongCdb", [](PassThroughBlock& b) { b.sptd.CdbLength = 17; }, kErrorInvalidParameter},
                      BadRequest{"SenseOutsideTheBlock", [](PassThroughBlock& b) { b.sptd.SenseInfoLength = 40; }, kErrorInvalidParameter},
                      BadRequest{"SenseOffset", [](PassThroughBlock& b) { b.sptd.SenseInfoOffset = 44; }, kErrorInvalidParameter},
                      BadRequest{"Direction", [](PassThroughBlock& b) { b.sptd.DataIn = 3; }, kErrorInvalidParameter},
                      BadRequest{"NullBuffer", [](PassThroughBlock& b) { b.sptd.DataBuffer = nullptr; }, kErrorNoAccess},
                      BadRequest{"TooLong", [](PassThroughBlock& b) { b.sptd.DataTransferLength = 0x10001; }, kErrorInvalidParameter}),
    [](const auto& info) { return info.param.name; });

TEST(SimScsi, CheckConditionComesBackWithSenseANonAnswerAsATimeout) {
  auto d = drive("D:");
  d["faults"] = {{{"command", "DF"}, {"effect", "noAnswer"}}};
  auto m = sim::Machine::fromJson({{"drives", {d}}});
  SimScsi scsi(*m);
  const auto h = scsi.open("D:\\");
  std::uint32_t error = 0;
  // The drive has no medium, so TEST UNIT READY returns check condition with fixed-format sense,
  // key 2 and ASC 3Ah, while passThrough itself returns true.
  auto tur = request({0x00});
  ASSERT_TRUE(scsi.passThrough(h.handle, tur, error)) << "the call itself succeeds";
  EXPECT_EQ(tur.sptd.ScsiStatus, kScsiStatusCheckCondition);
  EXPECT_EQ(tur.sense[0], 0x70);
  EXPECT_EQ(tur.sense[2], 0x02);
  EXPECT_EQ(tur.sense[12], 0x3A);

  const double before = seconds(*m);
  // The fault's command "DF" is a one-byte prefix, so it matches this DFh command; with no seconds
  // the drive never answers, and the seam waits out the block's 30-second timeout before failing
  // with the semaphore-timeout error. A null buffer passes here because the length is zero.
  auto vendor = request({0xDF, 0x11}, kScsiDataIn, nullptr, 0);
  EXPECT_FALSE(scsi.passThrough(h.handle, vendor, error));
  EXPECT_EQ(error, kErrorSemTimeout);
  EXPECT_GE(seconds(*m) - before, 30.0);
}

TEST(SimScsi, LostNoDataCommandsNeverReachTheDrive) {
  auto d = drive("D:");
  d["noDataCommandsLost"] = true;
  d["state"] = {{"tray", "open"}};
  auto m = sim::Machine::fromJson({{"drives", {d}}});
  SimScsi scsi(*m);
  const auto h = scsi.open("D:\\");
  std::uint32_t error = 0;
  // Load (start and load/eject bits) sent with no data phase is lost: the call reports good status
  // but the tray stays open.
  auto load = request({0x1B, 0, 0, 0, 0x03});
  ASSERT_TRUE(scsi.passThrough(h.handle, load, error));
  EXPECT_EQ(load.sptd.ScsiStatus, kScsiStatusGood);
  EXPECT_TRUE(m->drives[0]->settings().state.trayOpen) << "the tray never moved";
  std::uint8_t sixteen[16];
  // The same command block sent with a data-in phase does reach the drive, closes the tray and
  // moves no bytes.
  auto asData = request({0x1B, 0, 0, 0, 0x03}, kScsiDataIn, sixteen, 16);
  ASSERT_TRUE(scsi.passThrough(h.handle, asData, error));
  EXPECT_FALSE(m->drives[0]->settings().state.trayOpen);
  EXPECT_EQ(asData.sptd.DataTransferLength, 0u);
}

TEST(SimScsi, ReportsTheBytesMovedAndRefusesAShortBuffer) {
  auto m = sim::Machine::fromJson({{"drives", {drive("D:")}}});
  SimScsi scsi(*m);
  const auto h = scsi.open("D:\\");
  std::uint32_t error = 0;
  std::uint8_t buffer[255] = {};
  // Bytes 3-4 announce 255; the drive answers with its 96 bytes of standard data and the block
  // reports 96.
  auto inquiry = request({0x12, 0, 0, 0, 0xFF}, kScsiDataIn, buffer, sizeof buffer);
  ASSERT_TRUE(scsi.passThrough(h.handle, inquiry, error));
  EXPECT_EQ(inquiry.sptd.ScsiStatus, kScsiStatusGood);
  EXPECT_EQ(inquiry.sptd.DataTransferLength, 96u) << "the standard data, not the buffer";
  // A 96-byte buffer is shorter than the announced 255, so the drive answers a data-phase error
  // (key 0Bh, ASC 4Bh) and moves nothing, even though its answer would have fit.
  auto shortBuffer = request({0x12, 0, 0, 0, 0xFF}, kScsiDataIn, buffer, 96);
  ASSERT_TRUE(scsi.passThrough(h.handle, shortBuffer, error));
  EXPECT_EQ(shortBuffer.sptd.ScsiStatus, kScsiStatusCheckCondition);
  EXPECT_EQ(shortBuffer.sense[2], 0x0B);
  EXPECT_EQ(shortBuffer.sense[12], 0x4B);
  EXPECT_EQ(shortBuffer.sptd.DataTransferLength, 0u);
}

TEST(SimScsi, ThePersistentLockGetsThroughWherePlainNoDataCommandsAreLost) {
  auto d = drive("D:");
  d["noDataCommandsLost"] = "exceptPersistentPrevent";
  auto m = sim::Machine::fromJson({{"drives", {d}}});
  SimScsi scsi(*m);
  const auto h = scsi.open("D:\\");
  std::uint32_t error = 0;
  // PREVENT without the persistent bit is lost; the persistent form reaches the drive, and the log
  // holds exactly that one command.
  auto plain = request({0x1E, 0, 0, 0, 0x01});
  ASSERT_TRUE(scsi.passThrough(h.handle, plain, error));
  EXPECT_FALSE(m->drives[0]->settings().state.prevent);
  auto persistent = request({0x1E, 0, 0, 0, 0x03});
  ASSERT_TRUE(scsi.passThrough(h.handle, persistent, error));
  EXPECT_TRUE(m->drives[0]->settings().state.persistentPrevent);
  EXPECT_EQ(m->drives[0]->received().size(), 1u);
}

TEST(SimAspi, ALateAnswerMovesItsDataWhenItCompletes) {
  // A drive reachable only through ASPI, at adapter 0, target 0; its INQUIRY is answered after 20
  // simulated seconds.
  auto d = drive("");
  d.erase("letter");
  d["aspi"] = {{"adapter", 0}, {"target", 0}};
  d["faults"] = {{{"command", "12"}, {"effect", "noAnswer"}, {"seconds", 20}}};
  auto m = sim::Machine::fromJson({{"drives", {d}}});
  SimAspi aspi(*m);
  ASSERT_EQ(aspi.load(), AspiLayer::LoadResult::Loaded);
  std::array<std::uint8_t, 96> buffer{};
  SrbExecScsiCmd inquiry;
  inquiry.SRB_Cmd = kScExecScsiCmd;
  inquiry.SRB_CDBLen = 12;
  inquiry.SRB_Flags = kSrbDirIn;
  inquiry.SRB_BufLen = 96;
  inquiry.SRB_BufPointer = buffer.data();
  inquiry.CDBByte[0] = 0x12;
  inquiry.CDBByte[4] = 96;
  // The request stays pending and the caller's buffer is untouched until the answer is due.
  EXPECT_EQ(aspi.sendCommand(inquiry), kSsPending);
  EXPECT_EQ(buffer[8], 0) << "nothing has come yet";
  m->virtualClock()->advance(std::chrono::seconds(20));
  // Any call into the layer after the due time completes the request, copying its data in and
  // setting its status.
  aspi.getSupportInfo();  // the layer notices the completion
  EXPECT_EQ(inquiry.SRB_Status, kSsComp);
  EXPECT_EQ(std::string(buffer.begin() + 8, buffer.begin() + 12), "VEXO");
  aspi.unload();
}

TEST(SimAspi, LoadsPairWithUnloadsAndTheLastDropsPendingRequests) {
  auto d = drive("");
  d.erase("letter");
  d["aspi"] = {{"adapter", 0}, {"target", 3}};
  d["faults"] = {{{"command", "00"}, {"effect", "noAnswer"}}};
  auto m = sim::Machine::fromJson({{"drives", {d}}});
  SimAspi aspi(*m);
  // Two loads; each needs its own unload before the layer lets go.
  ASSERT_EQ(aspi.load(), AspiLayer::LoadResult::Loaded);
  ASSERT_EQ(aspi.load(), AspiLayer::LoadResult::Loaded);
  EXPECT_EQ(aspi.getSupportInfo(), 0x0101u);

  SrbGDevBlock dev;
  dev.SRB_Cmd = kScGetDevType;
  dev.SRB_Target = 3;
  EXPECT_EQ(aspi.sendCommand(dev), kSsComp);
  EXPECT_EQ(dev.SRB_DeviceType, kDtypeCdrom);
  dev.SRB_Target = 4;
  // No drive at target 4, so the device-type query fails with no device.
  EXPECT_EQ(aspi.sendCommand(dev), kSsNoDevice);

  SrbExecScsiCmd tur;
  tur.SRB_Cmd = kScExecScsiCmd;
  tur.SRB_Target = 3;
  tur.SRB_CDBLen = 12;
  // TEST UNIT READY that never gets an answer, with an event to be signalled on completion; the
  // wait times out.
  const auto event = aspi.createEvent();
  tur.SRB_Flags = kSrbEventNotify;
  tur.SRB_PostProc = event;
  EXPECT_EQ(aspi.sendCommand(tur), kSsPending);
  EXPECT_FALSE(aspi.waitForEvent(event, 5000));
  aspi.unload();
  // With one load still outstanding, the pending request stays; the last unload drops it without
  // ever writing its status, and the layer then refuses commands as not loaded.
  EXPECT_EQ(aspi.pendingRequests(), 1u) << "another user still has the layer";
  aspi.unload();
  EXPECT_EQ(aspi.pendingRequests(), 0u);
  EXPECT_EQ(tur.SRB_Status, kSsPending) << "dropped, never written";
  EXPECT_EQ(aspi.sendCommand(tur), kSsNoAspi);
  aspi.closeEvent(event);
}

}  // namespace
}  // namespace zeffra::sim
