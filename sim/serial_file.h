// The machine file's words for a drive with serial flash access, inside its
// IDE position: "family" (the controller family, 113, 114 or 115, that is
// 71h, 72h or 73h; default 114) and "spiChip" (a part of
// sim/spi_flash.h; default "M25P40"):
//   {"drive": 0, "flashAccess": "serial", "family": 115, "spiChip": "SST25LF020A"}
#pragma once

#include "sim/field_reader.h"
#include "sim/ide_channel.h"

#include <nlohmann/json.hpp>

namespace zeffra::sim {

void parseSerialAccess(FieldReader& r, IdeDriveSettings& d);
void serialAccessToJson(const IdeDriveSettings& d, nlohmann::json& e);

}  // namespace zeffra::sim
