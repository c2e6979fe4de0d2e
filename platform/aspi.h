// The ASPI layer of the Windows 9x family: loading the library and its two
// entry points, the support-information call, and the request blocks (SRBs)
// it executes: host-adapter inquiry, device type and packet command. The
// request blocks keep the field names of the ASPI interface.
//
// A packet command may complete later than the call that started it: the
// layer writes the request block when it completes, and signals the event
// given in SRB_PostProc when SRB_EVENT_NOTIFY is set. A caller that gives up
// waiting must leave the block (and its event) alone until the layer is
// unloaded: unloading drops pending requests without writing them.
#pragma once

#include <array>
#include <cstdint>

namespace zeffra::platform {

// Request codes.
inline constexpr std::uint8_t kScHaInquiry = 0x00;
inline constexpr std::uint8_t kScGetDevType = 0x01;
inline constexpr std::uint8_t kScExecScsiCmd = 0x02;
inline constexpr std::uint8_t kScAbortSrb = 0x03;

// Request status.
inline constexpr std::uint8_t kSsPending = 0x00;
inline constexpr std::uint8_t kSsComp = 0x01;
inline constexpr std::uint8_t kSsAborted = 0x02;
inline constexpr std::uint8_t kSsAbortFail = 0x03;
inline constexpr std::uint8_t kSsErr = 0x04;
inline constexpr std::uint8_t kSsInvalidHa = 0x81;
inline constexpr std::uint8_t kSsNoDevice = 0x82;
inline constexpr std::uint8_t kSsInvalidSrb = 0xE0;
inline constexpr std::uint8_t kSsOldManager = 0xE1;
inline constexpr std::uint8_t kSsIllegalMode = 0xE2;
inline constexpr std::uint8_t kSsNoAspi = 0xE3;
inline constexpr std::uint8_t kSsFailedInit = 0xE4;

// Request flags.
inline constexpr std::uint8_t kSrbDirIn = 0x08;
inline constexpr std::uint8_t kSrbDirOut = 0x10;
inline constexpr std::uint8_t kSrbEventNotify = 0x40;

inline constexpr std::uint8_t kDtypeCdrom = 0x05;
inline constexpr std::size_t kAspiSenseLen = 14;

// Host-adapter status and target status of a completed packet command.
inline constexpr std::uint8_t kHastatOk = 0x00;
inline constexpr std::uint8_t kHastatTimeout = 0x09;
inline constexpr std::uint8_t kStatusChkcond = 0x02;

// An event of the system (manual reset). 0 is no event.
using AspiEvent = std::uint64_t;
inline constexpr AspiEvent kNoEvent = 0;

struct SrbHeader {
  std::uint8_t SRB_Cmd = 0;
  std::uint8_t SRB_Status = 0;
  std::uint8_t SRB_HaId = 0;
  std::uint8_t SRB_Flags = 0;
  std::uint32_t SRB_Hdr_Rsvd = 0;
};

struct SrbHaInquiry : SrbHeader {
  std::uint8_t HA_Count = 0;
  std::uint8_t HA_SCSI_ID = 0;
  std::array<char, 16> HA_ManagerId{};
  std::array<char, 16> HA_Identifier{};
  std::array<std::uint8_t, 16> HA_Unique{};
  std::uint16_t HA_Rsvd1 = 0;
};

struct SrbGDevBlock : SrbHeader {
  std::uint8_t SRB_Target = 0;
  std::uint8_t SRB_Lun = 0;
  std::uint8_t SRB_DeviceType = 0;
  std::uint8_t SRB_Rsvd1 = 0;
};

struct SrbExecScsiCmd : SrbHeader {
  std::uint8_t SRB_Target = 0;
  std::uint8_t SRB_Lun = 0;
  std::uint16_t SRB_Rsvd1 = 0;
  std::uint32_t SRB_BufLen = 0;
  std::uint8_t* SRB_BufPointer = nullptr;
  std::uint8_t SRB_SenseLen = 0;
  std::uint8_t SRB_CDBLen = 0;
  std::uint8_t SRB_HaStat = 0;
  std::uint8_t SRB_TargStat = 0;
  AspiEvent SRB_PostProc = kNoEvent;
  std::array<std::uint8_t, 20> SRB_Rsvd2{};
  std::array<std::uint8_t, 16> CDBByte{};
  std::array<std::uint8_t, kAspiSenseLen + 2> SenseArea{};
};

// Asks the layer to abort a pending packet command; an aborted request
// completes with kSsAborted.
struct SrbAbort : SrbHeader {
  SrbExecScsiCmd* SRB_ToAbort = nullptr;
};

class AspiLayer {
 public:
  enum class LoadResult {
    Loaded,
    LibraryMissing,      // WNASPI32 cannot be loaded
    SupportInfoMissing,  // the library lacks GetASPI32SupportInfo
    SendCommandMissing,  // the library lacks SendASPI32Command
  };

  virtual ~AspiLayer() = default;

  // Loads the library and looks up both entry points; on a missing entry
  // point the library is unloaded again.
  virtual LoadResult load() = 0;
  // Unloads the library; loads and unloads pair up, as with the system's
  // library loader. At the last unload pending requests are dropped and
  // never written.
  virtual void unload() = 0;

  // GetASPI32SupportInfo: status in bits 8-15, host-adapter count in bits 0-7.
  virtual std::uint32_t getSupportInfo() = 0;
  // SendASPI32Command: executes the request named by srb.SRB_Cmd (the block
  // is of the matching type) and returns its status, which is kSsPending
  // while a packet command runs on.
  virtual std::uint32_t sendCommand(SrbHeader& srb) = 0;

  // The event calls that SRB_EVENT_NOTIFY needs: create (kNoEvent when
  // none can be made), wait (true when signalled within the time), close.
  virtual AspiEvent createEvent() = 0;
  virtual bool waitForEvent(AspiEvent event, std::uint32_t milliseconds) = 0;
  virtual void closeEvent(AspiEvent event) = 0;
};

}  // namespace zeffra::platform
