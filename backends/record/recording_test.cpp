#include "backends/record/recording.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zeffra::backends {
namespace {

// A vendor page as a drive answers it: INQUIRY data, the signature at 96,
// `ranges` records at 116 and the 16 key bytes after them (all FFh here).
std::vector<std::uint8_t> vendorPage(std::size_t size, std::uint8_t ranges, std::uint8_t encryption = 0) {
  std::vector<std::uint8_t> page(240, 0x11);
  std::copy_n("DUVUVERU", 8, page.begin() + 96);
  page[114] = encryption;
  page[115] = ranges;
  std::fill_n(page.begin() + 116 + 8 * ranges, 16, std::uint8_t{0xFF});
  page.resize(size);
  return page;
}

TEST(Recording, TheVendorPageKeyIsLeftOutWhereverItLies) {
  constexpr std::array<std::uint8_t, 6> kInquiry{0x12, 0, 0, 0, 0xF0, 0x40};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool leftOut;
    std::size_t from, to;  // the bytes that must be zero
  };
  const Case cases[] = {
      {"no ranges", vendorPage(240, 0), true, 116, 132},
      {"two ranges", vendorPage(240, 2), true, 132, 148},
      {"cut inside the key", vendorPage(124, 0), true, 116, 124},
      {"cut before the range count", vendorPage(112, 0), false, 0, 0},
      {"cut before the key", vendorPage(130, 3), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = c.data;
    EXPECT_EQ(leaveOutVendorKey(kInquiry, data), c.leftOut);
    for (std::size_t i = 0; i < data.size(); ++i) {
      const bool key = i >= c.from && i < c.to;
      if (key) {
        EXPECT_EQ(data[i], 0) << i;
      } else {
        EXPECT_EQ(data[i], c.data[i]) << "byte " << i << " is not key";
      }
    }
  }
  // Not a vendor page: other commands, the vital product pages, no signature.
  auto page = vendorPage(240, 0);
  constexpr std::array<std::uint8_t, 6> kEvpd{0x12, 0x01, 0x80, 0, 0xF0, 0};
  constexpr std::array<std::uint8_t, 10> kReadBuffer{0x3C, 0x01};
  EXPECT_FALSE(leaveOutVendorKey(kEvpd, page));
  EXPECT_FALSE(leaveOutVendorKey(kReadBuffer, page));
  page[96] = 'X';
  EXPECT_FALSE(leaveOutVendorKey(kInquiry, page));

  EXPECT_FALSE(vendorPageAsksForEncryption(kInquiry, vendorPage(240, 0, 0x10)));
  EXPECT_TRUE(vendorPageAsksForEncryption(kInquiry, vendorPage(240, 0, 0x01)));
  EXPECT_FALSE(vendorPageAsksForEncryption(kInquiry, vendorPage(114, 0, 0x01)));
}

}  // namespace
}  // namespace zeffra::backends
