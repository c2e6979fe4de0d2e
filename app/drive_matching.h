// Drive matching: for every drive of the engine's drive table, whether the
// package may update it, with which slot, and how its revision compares
// with the slot's new revision. Besides the match rows, three hardware
// checks keep an image away from drive generations it does not fit; their
// tables are the maker's configuration (HardwareTables).
#pragma once

#include "drive/atapi_device.h"
#include "package/descriptor.h"
#include "package/options.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeffra {

// The maker's drive generations. Every list may be empty: an empty list
// never refuses. An empty product identification is no product: a rule
// that refuses a drive for being that product, or for not being it, does
// not refuse; with both vendor-data products empty an old-generation drive
// passes the vendor-data check.
struct HardwareTables {
  std::vector<std::string> generationSA;  // up to 7 revision codes of 4 characters
  std::vector<std::string> generationSB;  // up to 2
  std::vector<std::string> generationSC;  // up to 4, refused only with the marker "-1"
  std::vector<std::string> generationNA;  // up to 7
  std::vector<std::string> generationNB;  // up to 1
  std::string markerNC1;                  // refused with the marker "-1"
  std::string markerNC2;                  // refused with the marker "-2"
  std::string referenceRevision;          // exempt from the memory finding
  std::string legacyProductX;             // 16-character product identifications
  std::string legacyProductY;
  std::string legacyProductZ1;
  std::string legacyProductZ2;
};

// The tables this build carries (empty by default); tests replace them.
HardwareTables& hardwareTables();

// The engine whose drive table is matched. Only the vendor-command engine
// sends drive commands while matching (bus kind, "QUIL" marker, hardware
// checks, the READ BUFFER probe); the kernel-driver engine compares 4-character
// revisions even in extended-revision mode; the serial engine accepts the
// entries it names "ABNORMAL".
enum class MatchEngine { VendorCommand, KernelDriver, Serial };

class DriveMatcher {
 public:
  DriveMatcher(AtapiDevice& atapi, const PackageDescriptor& package, const PackageOptions& options,
               const HardwareTables& tables = hardwareTables());

  // Writes matched, newer, sameRevision, slot and confirmDowngrade of every
  // drive of the engine's table (cleared first, so nothing of an earlier run
  // stays). The last present drive stays selected in the engine.
  void matchDrives();
  // The same for the drive table of a port-level engine.
  void matchPortTable(std::span<DRIVE_ENTRY> table, MatchEngine engine);

  // The hardware checks on the drive currently selected in the engine, for
  // slot s (0-based).
  bool revisionGenerationCheck(int s);
  bool registerCheck(int s);
  bool vendorDataCheck(int s, bool expectMarker);

 private:
  struct DriveFacts {
    bool quil = false;                    // INQUIRY bytes 84-87 read "QUIL"
    std::optional<std::string> busKind;   // "EXT", "INT" or empty, once asked
  };

  int slotCount() const;
  bool extendedTexts(MatchEngine engine) const;
  void matchEntry(DRIVE_ENTRY& entry, int index, MatchEngine engine);
  bool readQuilMarker();
  std::string busKindOf(const DRIVE_ENTRY& entry);
  bool downloadBufferReadable();
  void compareRevisions(DRIVE_ENTRY& entry, int s, const std::string& drive, MatchEngine engine);
  std::string currentRevision() const;
  std::string currentProduct() const;
  bool legacyProductInMemory();
  bool flashId16();
  bool registerBit();

  AtapiDevice& atapi_;
  const PackageDescriptor& package_;
  const PackageOptions& options_;
  const HardwareTables& tables_;
};

}  // namespace zeffra
