// ProfileStore: the flash-chip programming profiles the package carries.
//
// Before a drive receives an image in download mode it is told how to
// program its flash chip: the updater reads the chip's 4-byte identifier
// and sends the profile of that chip. The store has three tables:
//
//   rows     185 records of 6 bytes: the identifier as the drive reports it
//            (byte 0 the chip maker's JEDEC code) and the profile length,
//            big-endian. Identifiers are unique.
//   groups   one group number per row, non-decreasing. Consecutive rows with
//            the same number share one profile and have the same length.
//   blob     the profiles back to back in group order: the profile of row r
//            starts at the sum of the lengths of the groups before r's group.
//
// The rows and groups are constexpr data (flash/profile_table.h). The
// profiles are binary data made together with the firmware and mean nothing
// to the updater, which only looks them up and forwards them; the program's
// own are generated once at first use (generateProfileBlob).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeffra {

inline constexpr std::size_t kProfileRowCount = 185;
inline constexpr std::size_t kMaxProfileLength = 4098;

// A 16-bit number stored big-endian, so a row is the 6 bytes that go ahead
// of the profile on the wire.
struct BigEndian16 {
  std::uint8_t high = 0;
  std::uint8_t low = 0;

  constexpr BigEndian16() = default;
  // Implicit, so the rows are written with plain lengths.
  constexpr BigEndian16(std::uint16_t value)
      : high(static_cast<std::uint8_t>(value >> 8)), low(static_cast<std::uint8_t>(value)) {}
  constexpr std::uint16_t value() const { return static_cast<std::uint16_t>(high << 8 | low); }
};

struct ProfileRow {
  std::uint8_t id[4];
  BigEndian16 length;
};
static_assert(sizeof(ProfileRow) == 6, "a profile row is 6 bytes on the wire");

struct ProfileMatch {
  std::size_t row = 0;
  std::uint16_t length = 0;
  ProfileRow header{};                  // the row's 6 bytes, sent ahead of the profile
  std::span<const std::uint8_t> bytes;  // the profile, `length` bytes
};

class ProfileStore {
 public:
  // A store over tables the caller keeps alive. The tables are not checked
  // here (selfCheck does); lookups never read outside them.
  ProfileStore(std::span<const ProfileRow> rows, std::span<const std::int32_t> groups,
               std::span<const std::uint8_t> blob);

  // The program's own store: the constexpr rows and groups, and the
  // generated profiles.
  static const ProfileStore& builtIn();

  // The row whose identifier equals id, with its profile. None when the
  // identifier is unknown, or when the tables are broken so that the profile
  // would lie outside the blob.
  std::optional<ProfileMatch> find(std::span<const std::uint8_t, 4> id) const;

  // Checks the tables as the program does at start-up: as many group numbers
  // as rows, identifiers unique, groups non-decreasing, the same length on
  // every row of a group, lengths at most 4098, and a blob exactly as long as
  // the group lengths added up. The first problem found, as text; none when
  // the tables are sound.
  std::optional<std::string> selfCheck() const;

  std::span<const ProfileRow> rows() const { return rows_; }
  std::span<const std::int32_t> groups() const { return groups_; }
  std::span<const std::uint8_t> blob() const { return blob_; }
  std::size_t groupCount() const;

 private:
  std::span<const ProfileRow> rows_;
  std::span<const std::int32_t> groups_;
  std::span<const std::uint8_t> blob_;
};

// The program's profiles for the given rows and groups, in group order. A
// group's profile is the output of SplitMix64 seeded with the group's first
// identifier read as a big-endian 32-bit number, each 64-bit output taken
// least significant byte first, cut to the group's length. Deterministic:
// the same tables give the same bytes on every machine.
std::vector<std::uint8_t> generateProfileBlob(std::span<const ProfileRow> rows,
                                              std::span<const std::int32_t> groups);

// The download payload of a matched profile: the row's 6 bytes, the profile,
// and one zero byte when the profile length is odd. Writes it to the start of
// out and returns its size; 0 when out is too small or the match does not
// hang together (nothing written).
std::size_t writeProfilePayload(const ProfileMatch& match, std::span<std::uint8_t> out);

}  // namespace zeffra
