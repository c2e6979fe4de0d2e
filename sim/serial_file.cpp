/*
 * Reads and writes the serial-access fields of an IDE drive entry. Parsing keeps the current
 * values as defaults, limits the family to 71h–73h, and fails the spiChip field with the list of
 * known part names.
 */
#include "sim/serial_file.h"

namespace zeffra::sim {

void parseSerialAccess(FieldReader& r, IdeDriveSettings& d) {
  d.serialFamily = static_cast<std::uint8_t>(r.integer("family", d.serialFamily, 0x71, 0x73));
  d.spiChip = r.string("spiChip", d.spiChip);
  if (!findSpiPart(d.spiChip)) {
    std::string names;
    for (const auto& p : kSpiChipParts) names += (names.empty() ? "" : ", ") + std::string(p.name);
    r.fail("spiChip", "must be one of " + names);
  }
}

void serialAccessToJson(const IdeDriveSettings& d, nlohmann::json& e) {
  e["family"] = d.serialFamily;
  e["spiChip"] = d.spiChip;
}

}  // namespace zeffra::sim
