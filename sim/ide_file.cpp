/*
 * Reads and writes the ide section of a machine file. parseIdeSettings checks each value through a
 * FieldReader and reports a bad one at a path such as ide.positions[0].chip. Each position holds
 * either a drive, given as an index into the machine's drives with its flash access, chip, DMA
 * modes and faults, or an ATA disk. ideSettingsToJson writes the same settings back in one fixed
 * form, so a file in that form reads back unchanged. The kChannels and kFaultKinds tables serve
 * both directions, so every name maps the same way going in and out. The parser also keeps two
 * rules across entries: one device per position, and each drive placed at most once.
 */
#include "sim/ide_file.h"

#include "sim/field_reader.h"
#include "sim/serial_file.h"

#include <limits>
#include <set>

namespace zeffra::sim {
using nlohmann::json;

namespace {
// The index is the IdeChannelIndex value, so this order must match the enum for the casts in parse
// and write.
constexpr const char* kChannels[] = {"primary", "secondary", "tertiary", "quaternary"};

// Comma-separated names of every known parallel chip part, for the chip error message.
std::string partNames() {
  std::string names;
  for (const auto& p : kParallelChipParts) names += (names.empty() ? "" : ", ") + std::string(p.name);
  return names;
}

// One name per fault kind, used by parseFault and faultToJson alike.
constexpr struct {
  IdeFaultKind kind;
  const char* name;
} kFaultKinds[] = {
    {IdeFaultKind::StaysBusy, "staysBusy"},
    {IdeFaultKind::FlashNeverFinishes, "flashNeverFinishes"},
    {IdeFaultKind::CorruptRead, "corruptRead"},
    {IdeFaultKind::Vanishes, "vanishes"},
    {IdeFaultKind::ResetUnanswered, "resetUnanswered"},
};

IdeFault parseFault(const json& value, const std::string& at) {
  FieldReader r(value, at);
  IdeFault f;
  const auto kind = r.string("kind", "");
  bool known = false;
  for (const auto& k : kFaultKinds) {
    if (kind == k.name) {
      f.kind = k.kind;
      known = true;
    }
  }
  if (!known) r.fail("kind", "must be \"staysBusy\", \"flashNeverFinishes\", \"corruptRead\", \"vanishes\" or \"resetUnanswered\"");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Exactly one of at and within is allowed; the check fails when both are given or neither is.
  if (r.has("at") == r.has("within")) r.fail("at", "or \"within\" (one of them) must say when the fault strikes");
  if (r.has("at")) {
    f.at = static_cast<std::uint64_t>(r.integer("at", 1, 1, kMax));
  } else {
    f.within = static_cast<std::uint64_t>(r.integer("within", 1, 1, kMax));
    f.seed = static_cast<std::uint64_t>(r.integer("seed", 0, 0, kMax));
    // A within fault is drawn into at here, while within and seed are kept so it is written back
    // the same way. seed defaults to 0.
    f.at = drawFaultOperation(*f.within, f.seed);
  }
  if (f.kind == IdeFaultKind::StaysBusy) {
    // Only staysBusy reads lasts; the default reset lets a reset clear the fault, and always keeps
    // it.
    const auto lasts = r.string("lasts", "reset");
    if (lasts != "reset" && lasts != "always") r.fail("lasts", "must be \"reset\" or \"always\"");
    f.forGood = lasts == "always";
  }
  if (f.kind == IdeFaultKind::Vanishes && r.has("returnsAfterMs")) {
    // Limited to 0 to 86400000 ms. When returnsAfterMs is absent it stays unset.
    f.returnsAfterMs = r.number("returnsAfterMs", 0, 0, 86400000.0);
  }
  // count runs from 1 to 1000000 and defaults to 1, and only resetUnanswered reads it.
  if (f.kind == IdeFaultKind::ResetUnanswered) f.count = static_cast<std::uint32_t>(r.integer("count", 1, 1, 1000000));
  r.finish();
  return f;
}

json faultToJson(const IdeFault& f) {
  json j = json::object();
  for (const auto& k : kFaultKinds) {
    if (k.kind == f.kind) j["kind"] = k.name;
  }
  // A drawn fault is written as within and seed, with no at, so reading it back draws the same
  // operation again.
  if (f.within) {
    j["within"] = *f.within;
    j["seed"] = f.seed;
  } else {
    j["at"] = f.at;
  }
  // lasts is always written for staysBusy, so an input that left it out reads back with reset.
  if (f.kind == IdeFaultKind::StaysBusy) j["lasts"] = f.forGood ? "always" : "reset";
  if (f.kind == IdeFaultKind::Vanishes && f.returnsAfterMs) j["returnsAfterMs"] = *f.returnsAfterMs;
  if (f.kind == IdeFaultKind::ResetUnanswered) j["count"] = f.count;
  return j;
}

// If the key is absent, the fallback from the settings' defaults is kept. If it is null, no mode
// is set. Otherwise it must be an integer from 0 to max; for ultraDma, 4 is accepted and 6
// refused.
std::optional<std::uint8_t> dmaMode(FieldReader& r, const std::string& key, std::optional<std::uint8_t> fallback, int max) {
  const auto* v = r.member(key);
  if (!v) return fallback;
  if (v->is_null()) return std::nullopt;
  if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > max) {
    r.fail(key, "must be null or a mode from 0 to " + std::to_string(max));
  }
  return static_cast<std::uint8_t>(v->get<std::int64_t>());
}
}  // namespace

// driveCount bounds the drive indices a position may name.
IdeSettings parseIdeSettings(const json& value, const std::string& path, std::size_t driveCount) {
  FieldReader r(value, path);
  IdeSettings s;
  const auto chipset = r.string("chipset", "other");
  if (chipset != "sis" && chipset != "other") r.fail("chipset", "must be \"sis\" (with the SiS 5513 IDE function) or \"other\"");
  s.sisChipset = chipset == "sis";
  // Read for either chipset, but written back only for sis. Its range is 0 to 31.
  s.sisIdeDevice = static_cast<std::uint8_t>(r.integer("sisIdeDevice", s.sisIdeDevice, 0, 31));
  // Keys are (channel, 0 for master or 1 for slave). The insert happens before the device is
  // checked, so a collision is reported at position.
  std::set<std::pair<int, int>> taken;
  std::set<std::size_t> drivesPlaced;
  if (const auto* list = r.array("positions")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string at = r.pathOf("positions") + "[" + std::to_string(i) + "]";
      FieldReader pr((*list)[i], at);
      IdePositionSettings p;
      const auto channel = pr.string("channel", "primary");
      int c = -1;
      // c stays -1 for an unknown name.
      for (int k = 0; k < 4; ++k) {
        if (channel == kChannels[k]) c = k;
      }
      if (c < 0) pr.fail("channel", "must be \"primary\", \"secondary\", \"tertiary\" or \"quaternary\"");
      p.channel = static_cast<IdeChannelIndex>(c);
      const auto position = pr.string("position", "master");
      if (position != "master" && position != "slave") pr.fail("position", "must be \"master\" or \"slave\"");
      p.position = position == "master" ? IdePosition::Master : IdePosition::Slave;
      if (!taken.insert({c, position == "master" ? 0 : 1}).second) pr.fail("position", "is taken by another device");
      const bool hasDrive = pr.has("drive");
      const bool hasDisk = pr.has("disk");
      if (hasDrive == hasDisk) pr.fail("drive", "or \"disk\" (one of them) must say what sits there");
      if (hasDrive) {
        IdeDriveSettings d;
        // An index is first limited to the int32 range, then checked against the machine's drives.
        d.drive = static_cast<std::size_t>(pr.integer("drive", 0, 0, std::numeric_limits<std::int32_t>::max()));
        if (d.drive >= driveCount) pr.fail("drive", "must be the index of one of the machine's drives");
        if (!drivesPlaced.insert(d.drive).second) pr.fail("drive", "is placed on another position already");
        const auto access = pr.string("flashAccess", "parallel");
        if (access != "parallel" && access != "serial" && access != "none") {
          pr.fail("flashAccess", "must be \"parallel\", \"serial\" or \"none\"");
        }
        d.access = access == "parallel" ? FlashAccess::Parallel : access == "serial" ? FlashAccess::Serial : FlashAccess::None;
        // Serial access settings are read only when flashAccess is serial.
        if (d.access == FlashAccess::Serial) parseSerialAccess(pr, d);
        // The chip is checked against the parallel parts whatever the access is.
        d.chip = pr.string("chip", d.chip);
        if (!findParallelPart(d.chip)) pr.fail("chip", "must be one of " + partNames());
        // all is stored as the uint32 maximum, so a numeric count must stay below 0xFFFFFFFF to
        // keep that value for all alone.
        if (pr.has("badPageWrites")) {
          const auto* v = pr.member("badPageWrites");
          if (v->is_string() && v->get<std::string>() == "all") {
            d.chipFaults.badPageWrites = std::numeric_limits<std::uint32_t>::max();
          } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() < 0xFFFFFFFF) {
            d.chipFaults.badPageWrites = static_cast<std::uint32_t>(v->get<std::int64_t>());
          } else {
            pr.fail("badPageWrites", "must be a count or \"all\"");
          }
        }
        d.answersIdentify = pr.boolean("answersIdentify", true);
        // Absent keys keep the IdeDriveSettings defaults. Setting both modes fails, and the error
        // is reported at ultraDma.
        d.multiwordDma = dmaMode(pr, "multiwordDma", d.multiwordDma, 2);
        d.ultraDma = dmaMode(pr, "ultraDma", d.ultraDma, 5);
        if (d.multiwordDma && d.ultraDma) pr.fail("ultraDma", "and \"multiwordDma\" cannot both be selected");
        if (const auto* faults = pr.array("faults")) {
          for (std::size_t k = 0; k < faults->size(); ++k) {
            d.faults.push_back(parseFault((*faults)[k], pr.pathOf("faults") + "[" + std::to_string(k) + "]"));
          }
        }
        p.drive = d;
      } else {
        const auto* v = pr.object("disk");
        FieldReader dr(*v, pr.pathOf("disk"));
        IdeDiskSettings d;
        d.model = dr.string("model", d.model);
        d.revision = dr.string("revision", d.revision);
        d.busy = dr.boolean("busy", false);
        d.busyAfterIdentify = dr.boolean("busyAfterIdentify", false);
        // 40 characters fill IDENTIFY words 27 to 46 at two per word.
        if (d.model.size() > 40) dr.fail("model", "must be at most 40 characters");
        if (d.revision.size() > 8) dr.fail("revision", "must be at most 8 characters");
        dr.finish();
        p.disk = d;
      }
      pr.finish();
      s.positions.push_back(p);
    }
  }
  r.finish();
  return s;
}

// chipset and each drive's two DMA keys are always written, with unset modes as null. Optional
// flags appear only when they differ from their defaults.
json ideSettingsToJson(const IdeSettings& s) {
  json j = json::object();
  j["chipset"] = s.sisChipset ? "sis" : "other";
  if (s.sisChipset) j["sisIdeDevice"] = s.sisIdeDevice;
  json list = json::array();
  for (const auto& p : s.positions) {
    json e = json::object();
    e["channel"] = kChannels[static_cast<int>(p.channel)];
    e["position"] = p.position == IdePosition::Master ? "master" : "slave";
    if (p.drive) {
      const auto& d = *p.drive;
      e["drive"] = d.drive;
      e["flashAccess"] = d.access == FlashAccess::Parallel ? "parallel" : d.access == FlashAccess::Serial ? "serial" : "none";
      if (d.access == FlashAccess::Serial) serialAccessToJson(d, e);
      e["chip"] = d.chip;
      // Omitted when unset, and written as all when it holds the uint32 maximum.
      if (d.chipFaults.badPageWrites) {
        if (*d.chipFaults.badPageWrites == std::numeric_limits<std::uint32_t>::max()) {
          e["badPageWrites"] = "all";
        } else {
          e["badPageWrites"] = *d.chipFaults.badPageWrites;
        }
      }
      if (!d.answersIdentify) e["answersIdentify"] = false;
      e["multiwordDma"] = d.multiwordDma ? json(*d.multiwordDma) : json(nullptr);
      e["ultraDma"] = d.ultraDma ? json(*d.ultraDma) : json(nullptr);
      if (!d.faults.empty()) {
        json faults = json::array();
        for (const auto& f : d.faults) faults.push_back(faultToJson(f));
        e["faults"] = faults;
      }
    } else if (p.disk) {
      // Model and revision are always written; the busy flags appear only when true.
      e["disk"] = {{"model", p.disk->model}, {"revision", p.disk->revision}};
      if (p.disk->busy) e["disk"]["busy"] = true;
      if (p.disk->busyAfterIdentify) e["disk"]["busyAfterIdentify"] = true;
    }
    list.push_back(e);
  }
  j["positions"] = list;
  return j;
}

}  // namespace zeffra::sim
