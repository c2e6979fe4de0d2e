// One optical drive of a drive table. The three engines keep their drive
// tables in this record, so the main window lists and matches drives of
// every engine alike. Text fields are NUL-terminated byte strings, not
// trimmed, all zero when unknown.
#pragma once

#include <cstdint>

namespace zeffra {

// Wide enough for a drive root ("D:\") and for a device path on Linux.
inline constexpr int kRootPathSize = 64;

struct DRIVE_ENTRY {
  char vendorProduct[33];  // INQUIRY bytes 8-31 as one string
  char vendor[9];          // INQUIRY bytes 8-15
  char product[17];        // INQUIRY bytes 16-31
  char revision[5];        // INQUIRY bytes 32-35
  char extendedRevision[8];
  char vendorSpecific[17];  // INQUIRY bytes 36-51
  char rootPath[kRootPathSize];
  std::int16_t adapter;  // SCSI port, ASPI host adapter, or a made-up number
  std::int16_t target;
  std::int16_t lun;
  std::int16_t pathId;
  std::uint16_t portWord;  // channel base port (serial engine); 0 otherwise
  std::uint8_t present;
  std::uint8_t matched;
  std::uint8_t viaAspi;
  std::uint8_t newer;
  std::uint8_t sameRevision;
  std::uint16_t slot;
  std::int16_t confirmDowngrade;
};

}  // namespace zeffra
