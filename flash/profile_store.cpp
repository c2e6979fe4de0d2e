/*
 * Looks up flash-chip profiles by 4-byte identifier over three tables the caller keeps alive,
 * generates the program's own profile bytes, and builds the download payload. find walks the rows
 * in order and moves the blob offset on by the previous group's length at each group change, so
 * the offsets are right only when the tables meet the rules selfCheck tests. builtIn generates the
 * blob on its first call and wraps it, with the constexpr tables, in a static store.
 * writeProfilePayload takes a match from find and lays out the header, the profile and a pad byte.
 */
#include "flash/profile_store.h"

#include "flash/profile_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zeffra {
namespace {

// Big-endian, e.g. 12 34 56 78 gives 12345678h; used for the duplicate check and as the
// generator's seed.
std::uint32_t idNumber(const ProfileRow& row) {
  return std::uint32_t{row.id[0]} << 24 | std::uint32_t{row.id[1]} << 16 | std::uint32_t{row.id[2]} << 8 |
         row.id[3];
}

std::string idText(const ProfileRow& row) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X", row.id[0], row.id[1], row.id[2], row.id[3]);
  return text;
}

// SplitMix64: small, fast and the same everywhere.
std::uint64_t splitMix64(std::uint64_t& state) {
  // Each call moves state on by the fixed increment, so one seed yields all of a group's outputs.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

ProfileStore::ProfileStore(std::span<const ProfileRow> rows, std::span<const std::int32_t> groups,
                           std::span<const std::uint8_t> blob)
    : rows_(rows), groups_(groups), blob_(blob) {}

const ProfileStore& ProfileStore::builtIn() {
  // Function-local statics: generated on the first call only, and blob exists before store refers
  // to it.
  static const std::vector<std::uint8_t> blob = generateProfileBlob(kProfileRows, kProfileGroups);
  static const ProfileStore store(kProfileRows, kProfileGroups, blob);
  return store;
}

std::size_t ProfileStore::groupCount() const {
  const std::size_t n = std::min(rows_.size(), groups_.size());
  std::size_t count = 0;
  for (std::size_t r = 0; r < n; ++r) {
    // Counts group changes, e.g. groups 1 1 2 3 3 give 3.
    if (r == 0 || groups_[r] != groups_[r - 1]) ++count;
  }
  return count;
}

std::optional<ProfileMatch> ProfileStore::find(std::span<const std::uint8_t, 4> id) const {
  const std::size_t n = std::min(rows_.size(), groups_.size());
  std::size_t groupStart = 0;  // offset in the blob of the current row's profile
  for (std::size_t r = 0; r < n; ++r) {
    // A group's rows share one length, so the previous row's length is its group's: groups 1 1 2
    // with lengths 10 10 20 put row 2 at offset 10.
    if (r > 0 && groups_[r] != groups_[r - 1]) groupStart += rows_[r - 1].length.value();
    const ProfileRow& row = rows_[r];
    if (std::memcmp(row.id, id.data(), 4) != 0) continue;
    const std::size_t length = row.length.value();
    // Tested in this order so that blob_.size() - groupStart never wraps below zero.
    if (groupStart > blob_.size() || length > blob_.size() - groupStart) return std::nullopt;
    return ProfileMatch{r, row.length.value(), row, blob_.subspan(groupStart, length)};
  }
  return std::nullopt;
}

std::optional<std::string> ProfileStore::selfCheck() const {
  if (groups_.size() != rows_.size()) {
    return "profile table: " + std::to_string(rows_.size()) + " rows but " + std::to_string(groups_.size()) +
           " group numbers";
  }
  std::size_t total = 0;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const ProfileRow& row = rows_[r];
    const std::string where = "profile row " + std::to_string(r) + " (" + idText(row) + ")";
    // Compares each row with all earlier ones: with 185 rows, about 17,000 comparisons.
    for (std::size_t earlier = 0; earlier < r; ++earlier) {
      if (idNumber(rows_[earlier]) == idNumber(row)) {
        return where + ": identifier already in row " + std::to_string(earlier);
      }
    }
    if (row.length.value() > kMaxProfileLength) {
      return where + ": length " + std::to_string(row.length.value()) + " is over " +
             std::to_string(kMaxProfileLength);
    }
    // Only a group's first row adds its length to the expected blob size; later rows must repeat
    // it.
    if (r == 0 || groups_[r] != groups_[r - 1]) {
      if (r > 0 && groups_[r] < groups_[r - 1]) {
        return where + ": group " + std::to_string(groups_[r]) + " follows group " + std::to_string(groups_[r - 1]);
      }
      total += row.length.value();
    } else if (row.length.value() != rows_[r - 1].length.value()) {
      return where + ": length " + std::to_string(row.length.value()) + " differs from " +
             std::to_string(rows_[r - 1].length.value()) + " in the rest of group " + std::to_string(groups_[r]);
    }
  }
  if (blob_.size() != total) {
    return "profile data: " + std::to_string(blob_.size()) + " bytes, the groups add up to " + std::to_string(total);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> generateProfileBlob(std::span<const ProfileRow> rows,
                                              std::span<const std::int32_t> groups) {
  std::vector<std::uint8_t> blob;
  const std::size_t n = std::min(rows.size(), groups.size());
  for (std::size_t r = 0; r < n; ++r) {
    // Rows continuing a group add no bytes; they share the first row's profile.
    if (r > 0 && groups[r] == groups[r - 1]) continue;
    std::uint64_t state = idNumber(rows[r]);
    const std::size_t length = rows[r].length.value();
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < length; ++i) {
      // A new 64-bit output every 8 bytes: a length of 10 uses all 8 bytes of the first output and
      // the low 2 of the second.
      if (i % 8 == 0) word = splitMix64(state);
      blob.push_back(static_cast<std::uint8_t>(word >> (8 * (i % 8))));
    }
  }
  return blob;
}

std::size_t writeProfilePayload(const ProfileMatch& match, std::span<std::uint8_t> out) {
  const std::size_t profile = match.length;
  // find builds its matches from one row and a subspan of the row's length, so they always pass
  // this test.
  if (match.bytes.size() != profile || match.header.length.value() != profile) return 0;
  // An odd length gets one pad byte: 4097 gives 6 + 4097 + 1 = 4104 bytes.
  const std::size_t size = sizeof(ProfileRow) + profile + profile % 2;
  if (out.size() < size) return 0;
  std::memcpy(out.data(), &match.header, sizeof(ProfileRow));
  if (profile > 0) std::memcpy(out.data() + sizeof(ProfileRow), match.bytes.data(), profile);
  // The pad is written here because out may hold earlier bytes.
  if (profile % 2 != 0) out[size - 1] = 0;
  return size;
}

}  // namespace zeffra
