/*
 * Tests the built-in profile store and the payload writer. It covers lookups by 4-byte identifier,
 * one profile shared by the rows of a group, and the row-then-profile payload. It also checks that
 * the self-check names the one property broken in an edited copy of the tables. Stores built from
 * a copy view its vectors, so the copy must outlive the store.
 */
#include "flash/profile_store.h"

#include "crypto/test_util.h"
#include "flash/profile_table.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

namespace zeffra {
namespace {

using test::toHex;
using Id = std::array<std::uint8_t, 4>;

// These counts pin the built-in tables: 185 rows in 67 groups, whose profiles fill a 131046-byte
// blob.
TEST(ProfileStore, BuiltInTablesPassTheStartUpCheck) {
  const ProfileStore& store = ProfileStore::builtIn();
  EXPECT_EQ(store.selfCheck(), std::nullopt);
  EXPECT_EQ(store.rows().size(), 185u);
  EXPECT_EQ(store.groupCount(), 67u);
  EXPECT_EQ(store.blob().size(), 131046u);
}

struct ExampleRow {
  Id id;
  std::uint16_t length;
  const char* firstBytes;  // SplitMix64 of the group's first identifier, low byte first
};

TEST(ProfileStore, FindsTheExampleRowsWithTheirProfiles) {
  // A row with a null firstBytes is checked only for its length and identifier.
  const ExampleRow rows[] = {
      {{0xDA, 0xC8, 0x00, 0x00}, 314, "dfb630c84d3e9cafe9be4a064c801c4c"},
      {{0xBF, 0xB4, 0x00, 0x00}, 452, nullptr},
      {{0xBF, 0xD6, 0x00, 0x01}, 1280, "36e7d1f2ee4215d33ac638ec0d7ba8f6"},
      {{0xBF, 0xB6, 0x00, 0x01}, 1280, "36e7d1f2ee4215d33ac638ec0d7ba8f6"},
      {{0x01, 0x6D, 0x11, 0x00}, 997, nullptr},
      {{0xEF, 0xC7, 0x00, 0x00}, 4098, nullptr},
  };
  const ProfileStore& store = ProfileStore::builtIn();
  for (const ExampleRow& row : rows) {
    SCOPED_TRACE(toHex(row.id));
    const auto match = store.find(row.id);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->length, row.length);
    EXPECT_EQ(match->bytes.size(), row.length);
    EXPECT_EQ(std::vector<std::uint8_t>(match->header.id, match->header.id + 4),
              std::vector<std::uint8_t>(row.id.begin(), row.id.end()));
    if (row.firstBytes) {
      EXPECT_EQ(toHex(match->bytes.first(16)), row.firstBytes);
    }
  }
  // The two rows of one group share one profile, not two equal copies.
  EXPECT_EQ(store.find(Id{0xBF, 0xD6, 0x00, 0x01})->bytes.data(), store.find(Id{0xBF, 0xB6, 0x00, 0x01})->bytes.data());
}

// The first identifier differs from a listed row only in its last byte; the other two are the
// lowest and highest possible values.
TEST(ProfileStore, AnUnknownIdentifierFindsNothing) {
  const ProfileStore& store = ProfileStore::builtIn();
  EXPECT_EQ(store.find(Id{0xDA, 0xC8, 0x00, 0x01}), std::nullopt);
  EXPECT_EQ(store.find(Id{0x00, 0x00, 0x00, 0x00}), std::nullopt);
  EXPECT_EQ(store.find(Id{0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt);
}

TEST(ProfilePayload, IsTheRowThenTheProfilePaddedToAnEvenLength) {
  const ProfileStore& store = ProfileStore::builtIn();
  std::vector<std::uint8_t> out(8192, 0xEE);

  // 997 is odd, so one zero byte pads the profile to 998 and the payload is 6 + 998 = 1004 bytes.
  // out[1004] keeps its 0xEE fill, so nothing more was written.
  const auto odd = store.find(Id{0x01, 0x6D, 0x11, 0x00});
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(writeProfilePayload(*odd, out), 6u + 998u);
  EXPECT_EQ(toHex(std::span(out).first(6)), "016d110003e5");  // 997 = 03E5h
  EXPECT_TRUE(std::equal(odd->bytes.begin(), odd->bytes.end(), out.begin() + 6));
  EXPECT_EQ(out[6 + 997], 0x00);
  EXPECT_EQ(out[6 + 998], 0xEE);

  const auto even = store.find(Id{0xDA, 0xC8, 0x00, 0x00});
  ASSERT_TRUE(even.has_value());
  EXPECT_EQ(writeProfilePayload(*even, out), 6u + 314u);
  EXPECT_EQ(toHex(std::span(out).first(6)), "dac80000013a");

  // Too small a buffer: nothing written.
  std::vector<std::uint8_t> small(6 + 997, 0xEE);
  // 1003 bytes is one short of the 1004 needed. The untouched first byte shows the size is checked
  // before anything is written.
  EXPECT_EQ(writeProfilePayload(*odd, small), 0u);
  EXPECT_EQ(small.front(), 0xEE);
}

// A copy of the built-in tables that a test may break.
struct Tables {
  // Each field starts as a copy of the built-in data, so a test may edit it without changing
  // ProfileStore::builtIn().
  std::vector<ProfileRow> rows{kProfileRows.begin(), kProfileRows.end()};
  std::vector<std::int32_t> groups{kProfileGroups.begin(), kProfileGroups.end()};
  std::vector<std::uint8_t> blob{ProfileStore::builtIn().blob().begin(), ProfileStore::builtIn().blob().end()};

  ProfileStore store() const { return ProfileStore(rows, groups, blob); }

  // A linear search of the built-in rows; an identifier not in the table throws, so a mistyped
  // identifier fails the test instead of breaking some other row.
  static std::size_t rowOf(const Id& id) {
    for (std::size_t r = 0; r < kProfileRows.size(); ++r) {
      if (std::equal(id.begin(), id.end(), kProfileRows[r].id)) return r;
    }
    throw std::logic_error("no such row");
  }
  static Id idOf(std::size_t r) {
    const ProfileRow& row = kProfileRows[r];
    return {row.id[0], row.id[1], row.id[2], row.id[3]};
  }
};

TEST(ProfileSelfCheck, NamesEachBrokenPropertyOfABrokenCopy) {
  const std::size_t shared = Tables::rowOf({0xBF, 0xB6, 0x00, 0x01});  // second row of a two-row group
  const std::size_t alone = Tables::rowOf({0xDA, 0xC8, 0x00, 0x00});   // a group of one row
  struct Breakage {
    const char* expected;
    std::function<void(Tables&)> breakIt;
  };
  // Each entry breaks one property. For example, lengthening the lone row from 314 to 316 raises
  // the groups' total to 131046 + 2 = 131048 without any mismatch inside a group. Setting its
  // group number to 1 shows that group numbers may not go down from one row to the next.
  const Breakage breakages[] = {
      {"profile row 36 (BF D6 00 01): identifier already in row 35",
       [&](Tables& t) { std::copy_n(t.rows[shared - 1].id, 4, t.rows[shared].id); }},
      {"profile row 36 (BF B6 00 01): length 1282 differs from 1280 in the rest of group 11",
       [&](Tables& t) { t.rows[shared].length = 1282; }},
      {"profile row 12 (DA C8 00 00): group 1 follows group 2", [&](Tables& t) { t.groups[alone] = 1; }},
      {"profile row 12 (DA C8 00 00): length 4100 is over 4098", [&](Tables& t) { t.rows[alone].length = 4100; }},
      {"profile data: 131045 bytes, the groups add up to 131046", [&](Tables& t) { t.blob.pop_back(); }},
      {"profile data: 131046 bytes, the groups add up to 131048", [&](Tables& t) { t.rows[alone].length = 316; }},
      {"profile table: 185 rows but 184 group numbers", [&](Tables& t) { t.groups.pop_back(); }},
  };
  // A fresh copy for each entry keeps the breakages apart. value_or turns a check that passes into
  // a text that fails the comparison readably.
  for (const Breakage& b : breakages) {
    Tables tables;
    b.breakIt(tables);
    EXPECT_EQ(tables.store().selfCheck().value_or("no problem found"), b.expected);
  }
}

TEST(ProfileSelfCheck, ATruncatedBlobNeverGivesAProfilePastItsEnd) {
  Tables tables;
  // Cutting 100 bytes leaves the last row's profile running past the blob's end, so find refuses
  // it. The first row's profile still starts at this copy's own blob.
  tables.blob.resize(tables.blob.size() - 100);
  const ProfileStore broken = tables.store();
  EXPECT_EQ(broken.find(Tables::idOf(kProfileRows.size() - 1)), std::nullopt);
  const auto first = broken.find(Tables::idOf(0));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes.data(), tables.blob.data());
}

}  // namespace
}  // namespace zeffra
