// The older loader families from the host's side, raw command blocks: what
// each drive refuses, and with which sense, before it would program
// anything. The updater's tests (flash/alternative_protocols_test.cpp) show
// the families' successes end to end.
#include "sim/loader_cc.h"
#include "sim/test_host.h"

#include <gtest/gtest.h>

#include <functional>

namespace zeffra::sim {
namespace {

using test::Bytes;
using test::kGood;

// Each Sense is a sense key, additional sense code and qualifier, and the cases compare the whole
// triple, so a refusal with the right key but another code still fails.
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kInvalidParameter{0x05, 0x26, 0x00};
constexpr Sense kSequence{0x05, 0x2C, 0x00};
constexpr Sense kWriteProtected{0x07, 0x27, 0x00};
// The chunk every FAh helper sends, the same 16 384 bytes the tray-open loader takes.
constexpr std::uint32_t kChunk = 16384;

class Families : public ::testing::Test, public test::Host {
 public:  // the cases' steps take the fixture
  // Builds a drive of the given family and snapshots its flash in before_, which flashUnchanged
  // compares against. For Cc the first kCcMainAreaAddress bytes are FFh and the named image fills
  // only the rest, so the flash is still flashSize bytes in all.
  void makeFamily(LoaderFamily family, std::size_t flashSize = 0x40000, bool trayOpen = false) {
    DriveSettings s;
    s.loader.family = family;
    s.state.trayOpen = trayOpen;
    flashSize_ = flashSize;
    Bytes flash;
    if (family == LoaderFamily::Cc) {
      flash.assign(kCcMainAreaAddress, 0xFF);
      const auto main = test::image("KQ26", flashSize - kCcMainAreaAddress);
      flash.insert(flash.end(), main.begin(), main.end());
    } else {
      flash = test::image("KQ26", flashSize);
    }
    make(s, flash);
    before_ = drive->flash();
  }
  bool flashUnchanged() {
    // The clock moves 30 seconds before the comparison, so a write or restart the drive had
    // scheduled would have landed and would show as a change.
    clock.advance(std::chrono::seconds(30));
    return drive->flash() == before_;
  }

  // Checksummed and tray-open chunks: 16 384 bytes of `fill`.
  Sense fa(Bytes cdb, std::uint8_t fill = 0x11) { return out(cdb, Bytes(kChunk, fill)).sense(); }
  // A checksummed FAh block: sums big-endian in bytes 1-4 and its copy in 7-10, k in 5, 01h in 6
  // and n in 11. Sums 01020304h gives bytes 01 02 03 04.
  static Bytes checksummed(std::uint32_t sums, std::uint8_t k, std::uint8_t n, std::uint32_t copy) {
    return {0xFA, std::uint8_t(sums >> 24), std::uint8_t(sums >> 16), std::uint8_t(sums >> 8), std::uint8_t(sums), k, 0x01,
            std::uint8_t(copy >> 24), std::uint8_t(copy >> 16), std::uint8_t(copy >> 8), std::uint8_t(copy), n};
  }
  // A tray-open FAh block: T in bytes 1-4 and again in 7-10, the chunk code in 5, 01h in 6 and the
  // guard byte in 11, by default the last byte that unlock sends.
  static Bytes trayOpen(std::uint32_t t, std::uint8_t code, std::uint8_t guard = 0xA7) {
    return {0xFA, std::uint8_t(t >> 24), std::uint8_t(t >> 16), std::uint8_t(t >> 8), std::uint8_t(t), code, 0x01,
            std::uint8_t(t >> 24), std::uint8_t(t >> 16), std::uint8_t(t >> 8), std::uint8_t(t), guard};
  }
  // The checksummed family needs this lettered form before any chunk, while the buffer-mode family
  // refuses it and takes only the plain two bytes.
  Sense signature() { return in({0xFD, 0xF1, 'Q', 'X', 'F', 'W'}).sense(); }
  Sense unlock() { return in({0xF0, 0x00, 'Q', 'X', 'K', 'U', 'N', 'L', 'O', 'C', 'K', 0xA7}, 32).sense(); }
  Sense select(std::uint8_t s) { return in({0xCC, 0x01, s, 0, 'M', '3', '5', '0', 0x01}).sense(); }
  // CBh 01h: a 32-bit offset in bytes 2-5, a 24-bit length in 6-8 and the boot flag in 9, then
  // length bytes of fill. program(0x20000, 4096, false) sends 00 02 00 00 and 00 10 00.
  Sense program(std::uint32_t offset, std::uint32_t length, bool boot, std::uint8_t fill = 0x22) {
    return out({0xCB, 0x01, std::uint8_t(offset >> 24), std::uint8_t(offset >> 16), std::uint8_t(offset >> 8),
                std::uint8_t(offset), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length),
                std::uint8_t(boot ? 1 : 0)},
               Bytes(length, fill))
        .sense();
  }
  // The configuration block with both guard bytes cleared, written back.
  Sense unprotect() {
    // Reads 4096 bytes at 20000h (bytes 2-5 00 02 00 00, length 00 10 00) and writes them back to
    // the same place. Without this step the boot area stays write-protected, as ProtectedBootArea
    // shows.
    auto block = in({0xCC, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00}, 4096).data;
    block[192] = 0;
    block[704] = 0;
    return out({0xCB, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00}, block).sense();
  }

  std::size_t flashSize_ = 0;
  Bytes before_;
};

// A buffer-mode drive refuses the download forms of 3Bh and 3Ch and the lettered signature, and it
// activates nothing until block 0 has come.
TEST_F(Families, BufferModeRefusals) {
  makeFamily(LoaderFamily::BufferMode);
  EXPECT_EQ(in({0x3C, 0x01, 0x01, 0, 0, 0, 0, 0, 64}, 64).sense(), kInvalidField) << "no download read-back";
  EXPECT_EQ(out({0x3B, 0x05, 0x01, 0, 0, 0, 0, 0x10, 0}, Bytes(4096)).sense(), kInvalidField) << "no download mode";
  EXPECT_EQ(in({0xFD, 0xF1, 'A', 'B', 'C', 'D'}).sense(), kInvalidField);
  EXPECT_EQ(in({0xFD, 0xF1}).sense(), kGood) << "the plain form";
  EXPECT_EQ(in({0x3B, 0x07}).sense(), kSequence) << "nothing to activate";
  // A 4096-byte block at offset 1000h (bytes 3-5 00 10 00) is accepted but is not block 0. After
  // it, the activation below turns from a sequence error into 05h/26h/00h.
  EXPECT_EQ(out({0x3B, 0x06, 0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x00}, Bytes(4096, 1)).sense(), kGood);
  EXPECT_EQ(in({0x3B, 0x07}).sense(), kInvalidParameter) << "block 0 never came";
  EXPECT_TRUE(flashUnchanged());
}

TEST_F(Families, ChecksummedRefusals) {
  struct Case {
    const char* name;
    std::function<Sense(Families&)> run;
    Sense expected;
  };
  // Each case runs on a fresh 40000h-byte drive, which holds 16 chunks. MoreChunksThanTheFlash
  // gives n = 17, which is 278 528 bytes and past the 262 144 the flash holds.
  const std::vector<Case> cases = {
      {"ChunkBeforeTheSignature", [](Families& f) { return f.fa(checksummed(0x01020304, 0, 2, 0x01020304)); }, kSequence},
      {"PlainSignature", [](Families& f) { return f.in({0xFD, 0xF1}).sense(); }, kInvalidField},
      {"CopiesDiffer",
       [](Families& f) { f.signature(); return f.fa(checksummed(0x01020304, 0, 2, 0x01020305)); }, kInvalidField},
      {"SecondChunkFirst",
       [](Families& f) { f.signature(); return f.fa(checksummed(0x01020304, 1, 2, 0x01020304)); }, kInvalidField},
      {"SumsChangeOnTheWay",
       [](Families& f) {
         f.signature();
         // Chunk 0 starts a transfer with sums 01020304h. Chunk 1 then carries 01020305h in both
         // copies and is refused with 05h/24h/00h, even though its own copies agree.
         f.fa(checksummed(0x01020304, 0, 3, 0x01020304));
         return f.fa(checksummed(0x01020305, 1, 3, 0x01020305));
       },
       kInvalidField},
      {"MoreChunksThanTheFlash",
       [](Families& f) { f.signature(); return f.fa(checksummed(0x01020304, 0, 17, 0x01020304)); }, kInvalidField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new drive for each case, so a signature or a transfer started by the case before cannot
    // carry over.
    makeFamily(LoaderFamily::Checksummed);
    EXPECT_EQ(c.run(*this), c.expected);
    EXPECT_TRUE(flashUnchanged());
  }
}

TEST_F(Families, TrayOpenRefusals) {
  struct Case {
    const char* name;
    bool trayOpen;
    std::function<Sense(Families&)> run;
    Sense expected;
  };
  const std::vector<Case> cases = {
      {"UnlockWithTheTrayClosed", false, [](Families& f) { return f.unlock(); }, kSequence},
      {"ChunkBeforeTheUnlock", true, [](Families& f) { return f.fa(trayOpen(0, 0x00)); }, kSequence},
      {"OtherGuardByteInTheChunk", true, [](Families& f) { f.unlock(); return f.fa(trayOpen(0, 0x00, 0xA6)); }, kInvalidField},
      {"LastChunkWithoutAFirst", true, [](Families& f) { f.unlock(); return f.fa(trayOpen(0, 0x10)); }, kSequence},
      // Two chunks of 11h: no point in the second sums to 1.
      {"SumNotReached", true,
       [](Families& f) {
         f.unlock();
         // The 00h chunk starts the transfer with T = 1 and is not held to the sum; only the 10h
         // chunk is.
         f.fa(trayOpen(1, 0x00));
         return f.fa(trayOpen(1, 0x10));
       },
       kInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only UnlockWithTheTrayClosed starts with the tray closed; the others start with it open so
    // the unlock can succeed.
    makeFamily(LoaderFamily::TrayOpen, 0x40000, c.trayOpen);
    EXPECT_EQ(c.run(*this), c.expected);
    in({0x1B, 0, 0, 0, 0x03});  // the tray closes: nothing accepted, nothing programmed
    EXPECT_TRUE(flashUnchanged());
  }
}

TEST_F(Families, CcRefusals) {
  struct Case {
    const char* name;
    std::function<Sense(Families&)> run;
    Sense expected;
  };
  const std::vector<Case> cases = {
      {"ProgramBeforeSelect", [](Families& f) { f.unprotect(); return f.program(0, 4096, true); }, kSequence},
      {"OtherSelectCode", [](Families& f) { return f.in({0xCC, 0x01, 0x01, 0, 'Z', '9', '9', '9', 0x01}).sense(); }, kInvalidField},
      {"ProtectedBootArea", [](Families& f) { f.select(1); return f.program(0, 4096, true); }, kWriteProtected},
      {"MainAreaBelow30000h", [](Families& f) { f.unprotect(); f.select(1); return f.program(0x20000, 4096, false); },
       kInvalidField},
      {"BootValueNotItsLastBytes",
       [](Families& f) {
         f.unprotect();
         f.select(1);
         for (std::uint32_t at = 0; at < 0x8000; at += 4096) f.program(at, 4096, true);
         // The boot area holds only 22h bytes, so the value 22h 23h cannot match. StepOutOfOrder
         // sends 22h 22h here and gets past this step.
         return f.in({0xCC, 0x04, 0x22, 0x23, 0, 0, 0, 0x80, 0, 0x01}).sense();
       },
       kInvalidParameter},
      {"StepOutOfOrder",
       [](Families& f) {
         f.unprotect();
         f.select(1);
         for (std::uint32_t at = 0; at < 0x8000; at += 4096) f.program(at, 4096, true);
         f.in({0xCC, 0x04, 0x22, 0x22, 0, 0, 0, 0x80, 0, 0x01});
         // Byte 3 is the step number: after step 3, step 5 skips step 4.
         f.in({0xCB, 0x04, 0, 3, 0, 0, 0x01});
         return f.in({0xCB, 0x04, 0, 5, 0, 0, 0x01}).sense();
       },
       kSequence},
      {"FinishBeforeTheSteps", [](Families& f) { f.select(1); return f.in({0xCB, 0x02, 0, 0, 0, 0, 0, 0x80, 0, 0x01}).sense(); },
       kSequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeFamily(LoaderFamily::Cc, 0x200000);
    EXPECT_EQ(c.run(*this), c.expected);
    EXPECT_TRUE(flashUnchanged());
  }
}

// A download-mode drive answers every other family's opcode with 05h/20h/00h, even in the form
// that family would accept.
TEST_F(Families, OtherFamiliesOpcodesAreUnknownToADownloadDrive) {
  makeFamily(LoaderFamily::Download);
  EXPECT_EQ(in({0xFD, 0xF1, 'Q', 'X', 'F', 'W'}).sense(), kInvalidOpcode);
  EXPECT_EQ(fa(checksummed(0, 0, 1, 0)), kInvalidOpcode);
  EXPECT_EQ(in({0xF0, 0x00}, 32).sense(), kInvalidOpcode);
  EXPECT_EQ(in({0xCC, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00}, 4096).sense(), kInvalidOpcode);
}

}  // namespace
}  // namespace zeffra::sim
