// The record a flash job hands to its worker, by value, and the result codes
// the worker leaves in the job's AtapiDevice.
#pragma once

#include "port/mtk_parameter.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zeffra {

class AtapiDevice;
class MtkDriver;      // the kernel-driver engine
class TSerialDriver;  // the serial engine
class TZeffraMain;    // the main window, the job's owner

// Result codes of the vendor-command engine, in AtapiDevice::resultCode.
inline constexpr std::uint8_t kFlashSucceeded = 0;
// The flash failed, the drive reports another revision than the new one, or
// the final vendor command failed.
inline constexpr std::uint8_t kFlashFailed = 42;
// The read-back verification found a difference outside the tolerated ranges.
inline constexpr std::uint8_t kVerifyFailed = 208;

// The drive model whose tray is opened for its flash, and whose slot images
// the packaging step stores unscrambled.
inline constexpr std::string_view kTrayOpenModel = "DVD RW QX-K770B";

// True when a vendor-and-product text names the tray-open model.
inline bool namesTrayOpenModel(std::string_view vendorAndProduct) {
  return vendorAndProduct.find(kTrayOpenModel) != std::string_view::npos;
}

// The kernel-driver engine's parameter record (port/mtk_parameter.h).
using MTKFLASH_PARAMETER_HEAD = MTKFLASH_PARAMETER;

// One job, fields in the order the orchestration fills them (all cleared
// before filling).
struct STRUCT_THREAD_PARAMETER {
  MtkDriver* mtkDriver = nullptr;          // option 11
  TSerialDriver* serialDriver = nullptr;   // option 20 without 11
  AtapiDevice* device = nullptr;           // the job's own device (vendor-command engine)
  std::uint8_t* image = nullptr;           // the job's private image copy
  const std::uint8_t* scrambleTable = nullptr;  // the slot's 1024-byte table
  std::int32_t scrambleKey = 0;            // sum of the four new-revision characters
  std::int32_t option2Value = 0;
  std::int32_t imageSize = 0;
  bool option5 = false;                    // commit control A0h
  bool tagFlag = false;                    // the drive handshake after the flash
  bool useMtkDriver = false;
  bool useSerialDriver = false;
  bool bootFallback = false;               // package flag bit 3
  bool imageFromFile = false;              // the image came from the command line
  MTKFLASH_PARAMETER_HEAD mtkParameter;
  TZeffraMain* owner = nullptr;
  bool option18 = false;                   // read-back verification
  std::int32_t trayCycles = 0;
  bool alternativePath = false;            // the checksummed FAh family
  bool option23 = false;                   // revision check
  bool extendedRevision = false;
  std::string_view newRevision;            // the slot's NEW_FW text
  bool packageFlag0 = false;               // NVRAM marker
  bool packageFlag1 = false;               // final vendor command
  bool skipFlash = false;                  // the job fails without touching the drive
  // The slot's rows name the tray-open model, so the packaging step stored
  // its image unscrambled. The worker de-scrambles by this property of the
  // slot, not by the name of the drive it flashes: a tray-open drive matched
  // by a slot of placeholder rows gets an image that was stored scrambled
  // and must be de-scrambled like any other.
  bool imageStoredPlain = false;
};

}  // namespace zeffra
