// The flash chips the serial engine knows, looked up by maker and device ID
// (the last matching row wins, an ID of FFh never matches), the chip type
// that the maker ID chooses, and the serial commands of each type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zeffra {

// 2: a serial chip; 1 and 0: parallel chips (byte program, page write),
// which the serial engine programs without an erase step.
enum class SerialChipKind : std::uint8_t { ParallelPage = 0, ParallelByte = 1, Serial = 2 };

struct SerialChipRow {
  std::uint8_t maker;
  std::uint8_t device;
  SerialChipKind kind;
  std::uint32_t size;        // 0: 64 KiB
  std::uint32_t sectorSize;  // the step of an erase walk
  std::string_view name;
};

inline constexpr std::uint32_t kSerialKiB = 1024;
inline constexpr std::uint32_t kSerialMiB = 1024 * kSerialKiB;
// A row without a size stands for 64 KiB.
inline constexpr std::uint32_t kSerialDefaultChipSize = 64 * kSerialKiB;
// The chip total at which the erase walks and two-byte auto-increment
// programming are chosen.
inline constexpr std::uint32_t kSerialLargeChip = 2 * kSerialMiB;

inline constexpr std::array<SerialChipRow, 120> kSerialChipTable{{
    {0x9D, 0x7C, SerialChipKind::Serial, 128 * kSerialKiB, 64 * kSerialKiB, "PMC(M25PLV011)"},
    {0xBF, 0x49, SerialChipKind::Serial, 128 * kSerialKiB, 4 * kSerialKiB, "SST(25LF010)"},
    {0x10, 0x10, SerialChipKind::Serial, 128 * kSerialKiB, 32 * kSerialKiB, "SPANSION(S25FL001D)"},
    {0x11, 0x11, SerialChipKind::Serial, 256 * kSerialKiB, 64 * kSerialKiB, "ST(M25P020)"},
    {0x1F, 0x63, SerialChipKind::Serial, 256 * kSerialKiB, 64 * kSerialKiB, "ATMEL(AT25F2048)"},
    {0x6A, 0xBF, SerialChipKind::Serial, 256 * kSerialKiB, 4 * kSerialKiB, "SST(25LF020A)"},
    {0xBF, 0x43, SerialChipKind::Serial, 256 * kSerialKiB, 4 * kSerialKiB, "SST(25LF020A)"},
    {0x9D, 0x7D, SerialChipKind::Serial, 256 * kSerialKiB, 64 * kSerialKiB, "PMC(PM25LV020)"},
    {0xC2, 0x11, SerialChipKind::Serial, 256 * kSerialKiB, 4 * kSerialKiB, "MX25L2005"},
    {0xEF, 0x31, SerialChipKind::Serial, 256 * kSerialKiB, 4 * kSerialKiB, "WINBOND(W25B20)"},
    {0x00, 0x01, SerialChipKind::Serial, 512 * kSerialKiB, 4 * kSerialKiB, "SST(SST25VF040)"},
    {0x00, 0x02, SerialChipKind::Serial, 512 * kSerialKiB, 64 * kSerialKiB, "ST (M25P40V6)"},
    {0xBF, 0x44, SerialChipKind::Serial, 512 * kSerialKiB, 4 * kSerialKiB, "SST(25LF040)(3.0~3.3V)/SST(25VF040)(2.7~3.3V)"},
    {0x12, 0x12, SerialChipKind::Serial, 512 * kSerialKiB, 64 * kSerialKiB, "M25P040/NX25P40/SA25F040"},
    {0x62, 0x07, SerialChipKind::Serial, 512 * kSerialKiB, 64 * kSerialKiB, "SANYO(LE25FW406)"},
    {0x9D, 0x7E, SerialChipKind::Serial, 512 * kSerialKiB, 64 * kSerialKiB, "PMC(PM25LV040)"},
    {0x1F, 0x64, SerialChipKind::Serial, 512 * kSerialKiB, 64 * kSerialKiB, "ATMEL(AT25F4096)"},
    {0x1F, 0x44, SerialChipKind::Serial, 512 * kSerialKiB, 4 * kSerialKiB, "ATMEL(AT26DF041)"},
    {0xC2, 0x20, SerialChipKind::Serial, 512 * kSerialKiB, 4 * kSerialKiB, "MX25L4005"},
    {0xC2, 0x12, SerialChipKind::Serial, 512 * kSerialKiB, 4 * kSerialKiB, "MX25L4005"},
    {0x20, 0x13, SerialChipKind::Serial, 512 * kSerialKiB, 64 * kSerialKiB, "ST(M25PE40)"},
    {0xEF, 0x52, SerialChipKind::Serial, 512 * kSerialKiB, 64 * kSerialKiB, "NEX(W25X40)"},
    {0xBF, 0x8D, SerialChipKind::Serial, 512 * kSerialKiB, 4 * kSerialKiB, "SST(25VF040B)"},
    {0x13, 0x13, SerialChipKind::Serial, 1 * kSerialMiB, 64 * kSerialKiB, "ST(M25P080)"},
    {0xBF, 0x40, SerialChipKind::Serial, 1 * kSerialMiB, 4 * kSerialKiB, "SST(25VF080)"},
    {0xBF, 0x80, SerialChipKind::Serial, 1 * kSerialMiB, 4 * kSerialKiB, "SST(25LF080A)"},
    {0xC2, 0x13, SerialChipKind::Serial, 1 * kSerialMiB, 4 * kSerialKiB, "MX25L8005"},
    {0xBF, 0x8E, SerialChipKind::Serial, 1 * kSerialMiB, 4 * kSerialKiB, "SST(25VF080B)"},
    {0x01, 0x14, SerialChipKind::Serial, 2 * kSerialMiB, 64 * kSerialKiB, "SPANSION(S25FL016A)"},
    {0xBF, 0x41, SerialChipKind::Serial, 2 * kSerialMiB, 64 * kSerialKiB, "SST(25VF016B)"},
    {0x00, 0xFF, SerialChipKind::Serial, 2 * kSerialMiB, 64 * kSerialKiB, "ST(M45PE80)"},
    {0xEF, 0x14, SerialChipKind::Serial, 2 * kSerialMiB, 64 * kSerialKiB, "NEX(NX25P16)"},
    {0xC2, 0x14, SerialChipKind::Serial, 2 * kSerialMiB, 64 * kSerialKiB, "MXIC(MX25L1605)"},
    {0xEF, 0x32, SerialChipKind::Serial, 512 * kSerialKiB, 4 * kSerialKiB, "NEX(NX25B40)"},
    {0xEF, 0x42, SerialChipKind::Serial, 512 * kSerialKiB, 64 * kSerialKiB, "NEX(NX25B40-top)"},
    {0xBF, 0xD8, SerialChipKind::ParallelByte, 1 * kSerialMiB, 64 * kSerialKiB, "SST(SST39LF/VF080)(+3.3V)"},
    {0xC2, 0x38, SerialChipKind::ParallelByte, 1 * kSerialMiB, 64 * kSerialKiB, "MXIC(MX29LV081)(+3.3V)"},
    {0xC2, 0x3E, SerialChipKind::ParallelByte, 1 * kSerialMiB, 8 * kSerialKiB, "MXIC(MX29LV008T)(+3.3V)"},
    {0xC2, 0x37, SerialChipKind::ParallelByte, 1 * kSerialMiB, 8 * kSerialKiB, "MXIC(MX29LV008B)(+3.3V)"},
    {0x01, 0x3E, SerialChipKind::ParallelByte, 1 * kSerialMiB, 8 * kSerialKiB, "AMD(AM29LV008BT)(+3.3V)"},
    {0x01, 0x37, SerialChipKind::ParallelByte, 1 * kSerialMiB, 8 * kSerialKiB, "AMD(AM29LV008BB)(+3.3V)"},
    {0x04, 0x5B, SerialChipKind::ParallelByte, 1 * kSerialMiB, 8 * kSerialKiB, "FUJI(MBM29LV800BA)(+3.3V)"},
    {0xAD, 0xA4, SerialChipKind::ParallelByte, 512 * kSerialKiB, 64 * kSerialKiB, "HYNIX(HY29F040)(+5.0V)"},
    {0x37, 0x34, SerialChipKind::ParallelByte, 512 * kSerialKiB, 8 * kSerialKiB, "AMIC(A29L004T)(+3.3V)"},
    {0x37, 0xB5, SerialChipKind::ParallelByte, 512 * kSerialKiB, 8 * kSerialKiB, "AMIC(A29L004U)(+3.3V)"},
    {0x37, 0x86, SerialChipKind::ParallelByte, 512 * kSerialKiB, 64 * kSerialKiB, "AMIC(AM29040A)(+5.0V)"},
    {0x1F, 0x13, SerialChipKind::ParallelByte, 512 * kSerialKiB, 16 * kSerialKiB, "ATMEL(AT49F040)(+5.0V)"},
    {0x1F, 0x12, SerialChipKind::ParallelByte, 512 * kSerialKiB, 16 * kSerialKiB, "ATMEL(AT49BV/LV040T)(+3.3V)"},
    {0x1C, 0x04, SerialChipKind::ParallelByte, 512 * kSerialKiB, 64 * kSerialKiB, "EON(EN29F040)(+5.0V)"},
    {0x7F, 0xAE, SerialChipKind::ParallelByte, 512 * kSerialKiB, 1 * kSerialKiB, "IMT(IM29F004B)(+5.0V)"},
    {0x7F, 0xAF, SerialChipKind::ParallelByte, 512 * kSerialKiB, 1 * kSerialKiB, "IMT(IM29F004T)(+5.0V)"},
    {0x8C, 0x4F, SerialChipKind::ParallelByte, 512 * kSerialKiB, 1 * kSerialKiB, "EFST(F49L040A)(+3.0V)"},
    {0xC2, 0xB6, SerialChipKind::ParallelByte, 512 * kSerialKiB, 8 * kSerialKiB, "MXIC(MX29LV004B)(+3.3V)"},
    {0xC2, 0xB5, SerialChipKind::ParallelByte, 512 * kSerialKiB, 8 * kSerialKiB, "MXIC(MX29LV004T)(+3.3V)"},
    {0xC2, 0x4F, SerialChipKind::ParallelByte, 512 * kSerialKiB, 64 * kSerialKiB, "MXIC(MX29LV040)(+3.3V)"},
    {0xC2, 0xA4, SerialChipKind::ParallelByte, 512 * kSerialKiB, 64 * kSerialKiB, "MXIC(MX29F040)(+5.0V)"},
    {0xC2, 0x46, SerialChipKind::ParallelByte, 512 * kSerialKiB, 8 * kSerialKiB, "MXIC(MX29F004B)(+5.0V)"},
    {0xC2, 0xB9, SerialChipKind::ParallelByte, 512 * kSerialKiB, 8 * kSerialKiB, "MXIC(MX29LV400T)(+3.3V)"},
    {0xC2, 0xBA, SerialChipKind::ParallelByte, 512 * kSerialKiB, 8 * kSerialKiB, "MXIC(MX29LV400B)(+3.3V)"},
    {0xBF, 0xD7, SerialChipKind::ParallelByte, 512 * kSerialKiB, 4 * kSerialKiB, "SST(SST39LV/VF040)(+3.3V)"},
    {0xBF, 0xB7, SerialChipKind::ParallelByte, 512 * kSerialKiB, 4 * kSerialKiB, "SST(SST39SF040)(+5.0V)"},
    {0xBF, 0x87, SerialChipKind::ParallelByte, 512 * kSerialKiB, 4 * kSerialKiB, "SST(SST39VF040)(+3.3V)"},
    {0x20, 0xEF, SerialChipKind::ParallelByte, 512 * kSerialKiB, 8 * kSerialKiB, "ST(M29W400BB)(+3.3V)"},
    {0x9D, 0x3E, SerialChipKind::ParallelByte, 512 * kSerialKiB, 64 * kSerialKiB, "PMC(PM39LV040)(+3.3V)"},
    {0xDA, 0x46, SerialChipKind::ParallelPage, 512 * kSerialKiB, 256, "WINBOND(W29C040)(+5.0V)"},
    {0x37, 0x8C, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "AMIC(A29002L)"},
    {0x37, 0x0D, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "AMIC(A29002U)"},
    {0x1F, 0x07, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "ATMEL(AT49F002(N))"},
    {0x1F, 0x08, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "ATMEL(AT49F002(N)T)"},
    {0x8C, 0x00, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "EFST(F49B002UA)"},
    {0x1C, 0x92, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "EON(EN29F002/EN29F002NT)"},
    {0x1C, 0x97, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "EON(EN29F002/EN29F002NB)"},
    {0xAD, 0xB0, SerialChipKind::ParallelByte, 256 * kSerialKiB, 64 * kSerialKiB, "HYUNDAI(HY29F002T)"},
    {0x7F, 0xA1, SerialChipKind::ParallelByte, 256 * kSerialKiB, 512, "IMT(IM29002T)"},
    {0x7F, 0xA2, SerialChipKind::ParallelByte, 256 * kSerialKiB, 512, "IMT(IM29002B)"},
    {0x7F, 0xAF, SerialChipKind::ParallelByte, 256 * kSerialKiB, 512, "MOSEL(V29C51002T)/SYNCMOS(F29C51002T)"},
    {0x40, 0x02, SerialChipKind::ParallelByte, 256 * kSerialKiB, 512, "MOSEL(V29C51002T)/SYNCMOS(F29C51002T)"},
    {0x40, 0xA2, SerialChipKind::ParallelByte, 256 * kSerialKiB, 512, "MOSEL(V29C51002B)/SYNCMOS(F29C51002B)"},
    {0xC2, 0xB0, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "MXIC(MX29F002T)"},
    {0xC2, 0x34, SerialChipKind::ParallelByte, 256 * kSerialKiB, 8 * kSerialKiB, "MXIC(MX29F002B)"},
    {0x9D, 0x1D, SerialChipKind::ParallelByte, 256 * kSerialKiB, 128 * kSerialKiB, "PMC(PM29F002T)"},
    {0xBF, 0xB6, SerialChipKind::ParallelByte, 256 * kSerialKiB, 4 * kSerialKiB, "SST(SST39SF020)"},
    {0xBF, 0xD6, SerialChipKind::ParallelByte, 256 * kSerialKiB, 4 * kSerialKiB, "SST(SST39VF020)"},
    {0xDA, 0x0B, SerialChipKind::ParallelByte, 256 * kSerialKiB, 128 * kSerialKiB, "WIBOND(W49F002U)"},
    {0xDA, 0x45, SerialChipKind::ParallelPage, 256 * kSerialKiB, 128, "WINBOND(W29C020CP)"},
    {0xDA, 0xB5, SerialChipKind::ParallelByte, 256 * kSerialKiB, 4 * kSerialKiB, "WINBOND(W39L020)"},
    {0x01, 0x34, SerialChipKind::ParallelByte, 256 * kSerialKiB, 4 * kSerialKiB, "AMD(AM29F002BB)"},
    {0x01, 0x6E, SerialChipKind::ParallelByte, 128 * kSerialKiB, 16 * kSerialKiB, "AMD(AM29LV010)"},
    {0x01, 0x20, SerialChipKind::ParallelByte, 128 * kSerialKiB, 16 * kSerialKiB, "AMD(AM29F010)/NEX(NX29F010)"},
    {0x01, 0xED, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "AMD(AM29LV001BT)"},
    {0x01, 0x6D, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "AMD(AM29LV001BB)"},
    {0x9D, 0x1C, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "PMC(PM39LV010R)"},
    {0x37, 0xA1, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "AMIC(A29001/290011)"},
    {0x37, 0x4C, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "AMIC(A29001/290011U)"},
    {0x1F, 0xD5, SerialChipKind::ParallelPage, 128 * kSerialKiB, 128, "ATMEL(AT29C010A)"},
    {0x1F, 0x05, SerialChipKind::ParallelByte, 128 * kSerialKiB, 8 * kSerialKiB, "ATMEL(AT49F001N)"},
    {0x1F, 0x04, SerialChipKind::ParallelByte, 128 * kSerialKiB, 8 * kSerialKiB, "ATMEL(AT49F001NT)"},
    {0x40, 0x01, SerialChipKind::ParallelByte, 128 * kSerialKiB, 512, "MOSEL(V29C51001T)/SYNCMOS((F29C51001T)"},
    {0x40, 0xA1, SerialChipKind::ParallelByte, 128 * kSerialKiB, 512, "MOSEL(V29C51001B)/SYNCMOS((F29C51001B)"},
    {0xC2, 0x18, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "MXIC(MX29F001T)"},
    {0xC2, 0x19, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "MXIC(MX29F001B)"},
    {0xBF, 0x01, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "SST(SST27SF010)"},
    {0xBF, 0x07, SerialChipKind::ParallelPage, 128 * kSerialKiB, 128, "SST(SST29EE010)"},
    {0xBF, 0xD5, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "SST(SST39VF010)"},
    {0xBF, 0xB5, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "SST(SST39SF010)"},
    {0x7F, 0xA0, SerialChipKind::ParallelByte, 128 * kSerialKiB, 512, "IMT(IM29001T)"},
    {0x7F, 0xA3, SerialChipKind::ParallelByte, 128 * kSerialKiB, 512, "IMT(IM29001B)"},
    {0xDA, 0xC1, SerialChipKind::ParallelPage, 128 * kSerialKiB, 128, "WINBOND(W29C011A)"},
    {0xDA, 0x06, SerialChipKind::ParallelPage, 128 * kSerialKiB, 128, "WINBOND(W29EE011P)"},
    {0xDA, 0xA1, SerialChipKind::ParallelByte, 128 * kSerialKiB, 4 * kSerialKiB, "WINBOND(W39F010)"},
    {0x20, 0x20, SerialChipKind::ParallelByte, 128 * kSerialKiB, 16 * kSerialKiB, "ST (M29F010B)"},
    {0x1F, 0x03, SerialChipKind::ParallelByte, 64 * kSerialKiB, 64 * kSerialKiB, "ATMEL(AT49F512)"},
    {0x1F, 0x5D, SerialChipKind::ParallelPage, 64 * kSerialKiB, 128, "ATMEL(AT29C512)"},
    {0x1F, 0x3D, SerialChipKind::ParallelPage, 64 * kSerialKiB, 128, "ATMEL(AT29LV512)"},
    {0xC2, 0x17, SerialChipKind::ParallelByte, 64 * kSerialKiB, 4 * kSerialKiB, "MXIC(MX29F512T)"},
    {0xBF, 0x5D, SerialChipKind::ParallelPage, 64 * kSerialKiB, 128, "SST(SST29EE512)"},
    {0xBF, 0xB4, SerialChipKind::ParallelByte, 64 * kSerialKiB, 4 * kSerialKiB, "SST(SST39SF512)"},
    {0xBF, 0xD4, SerialChipKind::ParallelByte, 64 * kSerialKiB, 4 * kSerialKiB, "SST(SST39VF512)"},
    {0xDA, 0xC8, SerialChipKind::ParallelPage, 64 * kSerialKiB, 128, "WINBOND(W29C512A/W29EE512)"},
    {0xFF, 0xFF, SerialChipKind::ParallelPage, 512 * kSerialKiB, 0, "Unknown Flash Memory"},
}};

// The last row matching both IDs; none when either ID is FFh.
constexpr const SerialChipRow* findSerialChip(std::uint8_t maker, std::uint8_t device) {
  if (maker == 0xFF || device == 0xFF) return nullptr;
  const SerialChipRow* found = nullptr;
  for (const auto& row : kSerialChipTable) {
    if (row.maker == maker && row.device == device) found = &row;
  }
  return found;
}

constexpr std::uint32_t chipSizeOf(const SerialChipRow& row) { return row.size ? row.size : kSerialDefaultChipSize; }

// The chip type, chosen by the maker ID (0: none yet).
enum class SerialChipType : std::uint8_t { None = 0, Generic = 1, Sst = 2, Atmel = 3, Winbond = 6, Spansion = 7, Pmc = 8, Mxic = 9 };

struct MakerType {
  std::uint8_t maker;
  SerialChipType type;
};
inline constexpr std::array<MakerType, 7> kMakerTypes{{
    {0xBF, SerialChipType::Sst},
    {0x1F, SerialChipType::Atmel},
    {0xEF, SerialChipType::Winbond},
    {0x9D, SerialChipType::Pmc},
    {0xC2, SerialChipType::Mxic},
    {0x20, SerialChipType::Generic},
    {0x01, SerialChipType::Spansion},
}};

constexpr SerialChipType chipTypeOfMaker(std::uint8_t maker) {
  for (const auto& m : kMakerTypes) {
    if (m.maker == maker) return m.type;
  }
  return SerialChipType::Generic;
}

// The serial commands (one byte, the first of a transfer).
enum class SerialOp : std::uint8_t {
  WriteEnable,
  WriteDisable,
  ReadStatus,
  WriteStatus,
  EnableWriteStatus,  // type 2 only
  Read,
  FastRead,  // followed by one dummy byte
  PageProgram,
  AutoIncrement,  // type 2 only
  BlockErase,
  ChipErase,
};

inline constexpr std::uint8_t kIdentifyOpcodes[] = {0x90, 0xAB, 0x15, 0x9F};

// The opcodes that differ by chip type.
struct TypeOpcodes {
  SerialChipType type;
  std::uint8_t blockErase;
  std::uint8_t chipErase;
  bool enableWriteStatus;
  bool autoIncrement;
};
inline constexpr std::array<TypeOpcodes, 7> kTypeOpcodes{{
    {SerialChipType::Generic, 0xD8, 0xC7, false, false},
    {SerialChipType::Sst, 0xD8, 0x60, true, true},
    {SerialChipType::Atmel, 0xD8, 0x62, false, false},
    {SerialChipType::Winbond, 0xD8, 0xC7, false, false},
    {SerialChipType::Spansion, 0xD8, 0xC7, false, false},
    {SerialChipType::Pmc, 0xD8, 0xC7, false, false},
    {SerialChipType::Mxic, 0x20, 0xC7, false, false},
}};

// The auto-increment opcode: ADh for the SST rows BF/8Dh and BF/8Eh and for
// every large chip, AFh otherwise.
constexpr std::uint8_t autoIncrementOpcode(const SerialChipRow* row, std::uint32_t chipTotal) {
  if (chipTotal == kSerialLargeChip) return 0xAD;
  if (row && row->maker == 0xBF && (row->device == 0x8D || row->device == 0x8E)) return 0xAD;
  return 0xAF;
}

// The opcode of an operation for a chip type; none when the type has no
// such command.
constexpr std::optional<std::uint8_t> serialOpcode(SerialOp op, SerialChipType type, const SerialChipRow* row,
                                                   std::uint32_t chipTotal) {
  const TypeOpcodes* t = nullptr;
  for (const auto& o : kTypeOpcodes) {
    if (o.type == type) t = &o;
  }
  switch (op) {
    case SerialOp::WriteEnable: return 0x06;
    case SerialOp::WriteDisable: return 0x04;
    case SerialOp::ReadStatus: return 0x05;
    case SerialOp::WriteStatus: return 0x01;
    case SerialOp::Read: return 0x03;
    case SerialOp::FastRead: return 0x0B;
    case SerialOp::PageProgram: return 0x02;
    case SerialOp::EnableWriteStatus:
      if (!t || !t->enableWriteStatus) return std::nullopt;
      return 0x50;
    case SerialOp::AutoIncrement:
      if (!t || !t->autoIncrement) return std::nullopt;
      return autoIncrementOpcode(row, chipTotal);
    case SerialOp::BlockErase:
      if (!t) return std::nullopt;
      return t->blockErase;
    case SerialOp::ChipErase:
      if (!t) return std::nullopt;
      return t->chipErase;
  }
  return std::nullopt;
}

}  // namespace zeffra
