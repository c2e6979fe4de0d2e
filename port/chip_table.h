// The flash chips the kernel-driver engine knows, looked up by maker and
// device ID in row order; the first match wins. The last row stands for
// "no match" and is never chosen by a lookup nor used for writing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zeffra {

// Page-write chips take 128 bytes per request without an erase; byte-program
// chips are erased whole first.
enum class ChipMethod : std::uint8_t { Byte, Page };

// One known chip: the maker and device bytes that a lookup compares, the way it is written, its
// capacity in bytes and its name as text.
struct FlashChipRow {
  std::uint8_t maker;
  std::uint8_t device;
  ChipMethod method;
  // Capacity in bytes, built from KiB and MiB; every row is a power of two from 64 KiB to 1 MiB,
  // e.g. 512 * KiB = 524288.
  std::uint32_t size;
  std::string_view name;
};

// Binary multiples, so MiB is 1024 * 1024 = 1048576 bytes.
inline constexpr std::uint32_t KiB = 1024;
inline constexpr std::uint32_t MiB = 1024 * KiB;

// Rows run from largest to smallest capacity: row 0 at 1 MiB, rows 1–16 at 512 KiB, rows 17–37 at
// 256 KiB, rows 38–60 at 128 KiB and rows 61–68 at 64 KiB, with the sentinel last at row 69. The
// count 70 must equal the number of rows listed. With fewer rows, the trailing entries are
// zero-filled and kNoChipRow indexes a zeroed row instead of the sentinel. With more, it does not
// compile. Rows 8 and 27 carry the same pair 0x7F/0xAF, so row 27 is never returned.
inline constexpr std::array<FlashChipRow, 70> kFlashChips{{
    {0xBF, 0xD8, ChipMethod::Byte, 1 * MiB, "SST(SST39LF/VF080)(+3.3V)"},
    {0x20, 0xEF, ChipMethod::Byte, 512 * KiB, "ST(M29W400BB)(+3.3V)"},
    {0x37, 0x34, ChipMethod::Byte, 512 * KiB, "AMIC(A29L004T)(+3.3V)"},
    {0x37, 0xB5, ChipMethod::Byte, 512 * KiB, "AMIC(A29L004U)(+3.3V)"},
    {0x37, 0x86, ChipMethod::Byte, 512 * KiB, "AMIC(AM29040A)(+5.0V)"},
    {0x1F, 0x13, ChipMethod::Byte, 512 * KiB, "ATMEL(AT49F040)(+5.0V)"},
    {0x1C, 0x04, ChipMethod::Byte, 512 * KiB, "EON(EN29F040)(+5.0V)"},
    {0x7F, 0xAE, ChipMethod::Byte, 512 * KiB, "IMT(IM29F004B)(+5.0V)"},
    {0x7F, 0xAF, ChipMethod::Byte, 512 * KiB, "IMT(IM29F004T)(+5.0V)"},
    {0xC2, 0xB6, ChipMethod::Byte, 512 * KiB, "MXIC(MX29LV004B)(+5.0V)"},
    {0xC2, 0xB5, ChipMethod::Byte, 512 * KiB, "MXIC(MX29LV004T)(+5.0V)"},
    {0xC2, 0x4F, ChipMethod::Byte, 512 * KiB, "MXIC(MX29LV040)(+3.3V)"},
    {0xC2, 0xA4, ChipMethod::Byte, 512 * KiB, "MXIC(MX29F040)(+5.0V)"},
    {0xBF, 0xD7, ChipMethod::Byte, 512 * KiB, "SST(SST39LV/VF040)(+3.3V)"},
    {0xBF, 0xB7, ChipMethod::Byte, 512 * KiB, "SST(SST39SF040)(+5.0V)"},
    {0xBF, 0x87, ChipMethod::Byte, 512 * KiB, "SST(SST39VF040)(+3.3V)"},
    {0xDA, 0x46, ChipMethod::Page, 512 * KiB, "WINBOND(W29C040)(+5.0V)"},
    {0x37, 0x8C, ChipMethod::Byte, 256 * KiB, "AMIC(A29002L)"},
    {0x37, 0x0D, ChipMethod::Byte, 256 * KiB, "AMIC(A29002U)"},
    {0x1F, 0x07, ChipMethod::Byte, 256 * KiB, "ATMEL(AT49F002(N))"},
    {0x1F, 0x08, ChipMethod::Byte, 256 * KiB, "ATMEL(AT49F002(N)T)"},
    {0x8C, 0x00, ChipMethod::Byte, 256 * KiB, "EFST(F49B002UA)"},
    {0x1C, 0x92, ChipMethod::Byte, 256 * KiB, "EON(EN29F002/EN29F002NT)"},
    {0x1C, 0x97, ChipMethod::Byte, 256 * KiB, "EON(EN29F002/EN29F002NB)"},
    {0xAD, 0xB0, ChipMethod::Byte, 256 * KiB, "HYUNDAI(HY29F002T)"},
    {0x7F, 0xA1, ChipMethod::Byte, 256 * KiB, "IMT(IM29002T)"},
    {0x7F, 0xA2, ChipMethod::Byte, 256 * KiB, "IMT(IM29002B)"},
    {0x7F, 0xAF, ChipMethod::Byte, 256 * KiB, "MOSEL(V29C51002T)/SYNCMOS(F29C51002T)"},
    {0x40, 0x02, ChipMethod::Byte, 256 * KiB, "MOSEL(V29C51002T)/SYNCMOS(F29C51002T)"},
    {0x40, 0xA2, ChipMethod::Byte, 256 * KiB, "MOSEL(V29C51002B)/SYNCMOS(F29C51002B)"},
    {0xC2, 0xB0, ChipMethod::Byte, 256 * KiB, "MXIC(MX29F002T)"},
    {0xC2, 0x34, ChipMethod::Byte, 256 * KiB, "MXIC(MX29F002B)"},
    {0x9D, 0x1D, ChipMethod::Byte, 256 * KiB, "PMC(PM29F002T)"},
    {0xBF, 0xB6, ChipMethod::Byte, 256 * KiB, "SST(SST39SF020)"},
    {0xBF, 0xD6, ChipMethod::Byte, 256 * KiB, "SST(SST39VF020)"},
    {0xDA, 0x0B, ChipMethod::Byte, 256 * KiB, "WIBOND(W49F002U)"},
    {0xDA, 0x45, ChipMethod::Page, 256 * KiB, "WINBOND(W29C020CP)"},
    {0xDA, 0xB5, ChipMethod::Byte, 256 * KiB, "WINBOND(W39L020)"},
    {0x01, 0x20, ChipMethod::Byte, 128 * KiB, "AMD(AM29F010)/NEX(NX29F010)"},
    {0x01, 0xED, ChipMethod::Byte, 128 * KiB, "AMD(AM29LV001BT)"},
    {0x01, 0x6D, ChipMethod::Byte, 128 * KiB, "AMD(AM29LV001BB)"},
    {0x9D, 0x1C, ChipMethod::Byte, 128 * KiB, "PMC(PM39LV010R)"},
    {0x37, 0xA1, ChipMethod::Byte, 128 * KiB, "AMIC(A29001/290011)"},
    {0x37, 0x4C, ChipMethod::Byte, 128 * KiB, "AMIC(A29001/290011U)"},
    {0x1F, 0xD5, ChipMethod::Page, 128 * KiB, "ATMEL(AT29C010A)"},
    {0x1F, 0x05, ChipMethod::Byte, 128 * KiB, "ATMEL(AT49F001N)"},
    {0x1F, 0x04, ChipMethod::Byte, 128 * KiB, "ATMEL(AT49F001NT)"},
    {0x40, 0x01, ChipMethod::Byte, 128 * KiB, "MOSEL(V29C51001T)/SYNCMOS((F29C51001T)"},
    {0x40, 0xA1, ChipMethod::Byte, 128 * KiB, "MOSEL(V29C51001B)/SYNCMOS((F29C51001B)"},
    {0xC2, 0x18, ChipMethod::Byte, 128 * KiB, "MXIC(MX29F001T)"},
    {0xC2, 0x19, ChipMethod::Byte, 128 * KiB, "MXIC(MX29F001B)"},
    {0xBF, 0x01, ChipMethod::Byte, 128 * KiB, "SST(SST27SF010)"},
    {0xBF, 0x07, ChipMethod::Page, 128 * KiB, "SST(SST29EE010)"},
    {0xBF, 0xD5, ChipMethod::Byte, 128 * KiB, "SST(SST39VF010)"},
    {0xBF, 0xB5, ChipMethod::Byte, 128 * KiB, "SST(SST39SF010)"},
    {0x7F, 0xA0, ChipMethod::Byte, 128 * KiB, "IMT(IM29001T)"},
    {0x7F, 0xA3, ChipMethod::Byte, 128 * KiB, "IMT(IM29001B)"},
    {0xDA, 0xC1, ChipMethod::Page, 128 * KiB, "WINBOND(W29C011A)"},
    {0xDA, 0x06, ChipMethod::Page, 128 * KiB, "WINBOND(W29EE011P)"},
    {0xDA, 0xA1, ChipMethod::Byte, 128 * KiB, "WINBOND(W39F010)"},
    {0x20, 0x20, ChipMethod::Byte, 128 * KiB, "ST (M29F010B)"},
    {0x1F, 0x03, ChipMethod::Byte, 64 * KiB, "ATMEL(AT49F512)"},
    {0x1F, 0x5D, ChipMethod::Page, 64 * KiB, "ATMEL(AT29C512)"},
    {0x1F, 0x3D, ChipMethod::Page, 64 * KiB, "ATMEL(AT29LV512)"},
    {0xC2, 0x17, ChipMethod::Byte, 64 * KiB, "MXIC(MX29F512T)"},
    {0xBF, 0x5D, ChipMethod::Page, 64 * KiB, "SST(SST29EE512)"},
    {0xBF, 0xB4, ChipMethod::Byte, 64 * KiB, "SST(SST39SF512)"},
    {0xBF, 0xD4, ChipMethod::Byte, 64 * KiB, "SST(SST39VF512)"},
    {0xDA, 0xC8, ChipMethod::Page, 64 * KiB, "WINBOND(W29C512A/W29EE512)"},
    {0xFF, 0xFF, ChipMethod::Page, 512 * KiB, "Unknown Flash Memory"},
}};

// The "no match" row.
inline constexpr std::size_t kNoChipRow = kFlashChips.size() - 1;

// The first row among 0..68 with these IDs; nullopt when none has them.
constexpr std::optional<std::size_t> findChipRow(std::uint8_t maker, std::uint8_t device) {
  // The loop stops before kNoChipRow, so the sentinel's 0xFF/0xFF pair is never compared and a
  // lookup for it returns nullopt.
  for (std::size_t row = 0; row < kNoChipRow; ++row) {
    // Both bytes must match, and the scan returns at the first such row; e.g. 0x7F, 0xAF scans
    // rows 0 through 8 and returns 8.
    if (kFlashChips[row].maker == maker && kFlashChips[row].device == device) return row;
  }
  // A pair that matches only a maker, such as 0xBF with 0xFF, ends here. Being constexpr, the
  // lookup can also run at compile time.
  return std::nullopt;
}

}  // namespace zeffra
