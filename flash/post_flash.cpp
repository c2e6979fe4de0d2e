/*
 * Runs the optional steps that follow a flash, and the drive handshake, mostly through vendor DFh
 * commands on an AtapiDevice. runPostFlashSteps goes through tray cycles, the revision check,
 * VerifyFlash, the NVRAM marker and the final command in that order. It stops at the first failing
 * step and leaves that step's code in resultCode. VerifyFlash picks a read command once with
 * probeFlashRead, reads 128-byte chunks through readFlashChunk, and looks up each differing byte
 * in the vendor page's range records. Each answer is copied out of readBuffer before the next
 * command is issued.
 */
#include "flash/post_flash.h"

#include "drive/cdb.h"
#include "flash/flash_trace.h"
#include "flash/vendor_page.h"
#include "platform/platform.h"
#include "system/hi_timer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>

namespace zeffra {
namespace {

// Every transfer here is 128 bytes: the challenge, key and answer blocks of the handshake, and
// each read-back chunk.
constexpr std::uint32_t kChunkSize = 128;
// How long WaitReady is given before a step; no caller here checks its result, so the step runs
// even if the drive never became ready.
constexpr int kReadyWaitSeconds = 60;
// The challenge is asked again while the drive is busy, for at most this
// long, with a short pause on the clock between tries.
constexpr double kHandshakeSeconds = 60;
constexpr double kHandshakePauseMilliseconds = 100;

std::string trimmedUpper(std::string_view text) {
  // Everything from the first NUL on is dropped before trimming, e.g. "kq7 " followed by NUL and
  // junk becomes "KQ7".
  text = text.substr(0, text.find('\0'));
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The field may fill its whole size with no NUL; strnlen stops at size, so the string never runs
// past the field.
std::string fieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// The first range record that covers address a, skipping kinds 5 and above,
// and kind 0 when option 5 is set.
std::optional<RangeRecordView> coveringRecord(const VendorPageView& page, std::uint32_t a, bool option5) {
  // Records are tried in page order and the first covering one wins; a skipped kind does not hide
  // a later record that counts.
  for (std::size_t k = 0; k < page.rangeCount(); ++k) {
    const RangeRecordView r = page.range(k);
    if (r.kind >= 5 || (r.kind == 0 && option5)) continue;
    if (r.first <= a && a <= r.last) return r;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- commands

bool AtapiDevice::WriteNvramByte(std::uint16_t address, std::uint8_t value) {
  // Byte 1 8Ah selects the write; the address goes big-endian into bytes 7-8 and the value into
  // byte 9, with no data phase.
  return ExecuteCommand(CdbBuilder(0xDF).byte(1, 0x8A).be16(7, address).byte(9, value).build(),
                        TransferDirection::None, 0);
}

bool AtapiDevice::SendFinalCommand() {
  const Cdb cdb = CdbBuilder(0xDF)
                      .byte(1, 0x0A)
                      .byte(4, 0xF0)
                      .byte(10, kFinalCommandGuard[0])
                      .byte(11, kFinalCommandGuard[1])
                      .build();
  return ExecuteCommand(cdb, TransferDirection::None, 0);
}

std::uint16_t handshakeResponse(std::span<const std::uint16_t, 6> challenge, std::uint16_t k) {
  std::uint16_t s = k;
  for (unsigned i = 0; i < 6; ++i) {
    // Rotates s left by 3 within 16 bits; the casts keep every step to 16 bits, so the sum in term
    // wraps as well.
    const auto rotated = static_cast<std::uint16_t>(s << 3 | s >> 13);
    const auto term = static_cast<std::uint16_t>(challenge[i] + 0x9E37u * (i + 1));
    s = static_cast<std::uint16_t>(rotated ^ term);
  }
  return static_cast<std::uint16_t>(s ^ 0x5A5A);
}

bool AtapiDevice::Handshake() {
  if (!readBuffer || !writeBuffer) return false;
  const Cdb challengeCdb = CdbBuilder(0xDF).byte(1, 0x89).build();
  // Times the whole retry loop from the first challenge against kHandshakeSeconds; it is stopped
  // whichever way the loop ends.
  waitTimer.Start(true);
  bool challenged = false;
  for (;;) {
    std::memset(readBuffer.get(), 0, kChunkSize);
    if (ExecuteCommand(challengeCdb, TransferDirection::In, kChunkSize)) {
      // An answer under 12 bytes can't fill the six words, so it counts as no challenge and is not
      // retried.
      challenged = outcome.bytesTransferred >= 12;
      break;
    }
    // Only not-ready sense 02/04, a unit attention (key 06h) or a failure with status 0 are
    // retried; any other refusal ends the loop at once.
    const bool busy = SenseIs(0x02, 0x04) || SenseKeyIs(0x06) || outcome.status == 0;
    if (!busy || waitTimer.ElapsedSeconds() >= kHandshakeSeconds) break;
    HiTimer pause;
    // With 100 ms between tries, 60 s allows at most about 600 challenges.
    pause.WaitMilliseconds(kHandshakePauseMilliseconds);
  }
  waitTimer.Stop();
  if (!challenged) {
    traceFlash(*this, "handshake", {{"result", "noChallenge"}});
    return false;
  }
  std::array<std::uint16_t, 6> challenge;
  for (std::size_t i = 0; i < 6; ++i) {
    // Challenge words are big-endian pairs from bytes 0-11, e.g. bytes 12h 34h give 1234h.
    challenge[i] = static_cast<std::uint16_t>(readBuffer[2 * i] << 8 | readBuffer[2 * i + 1]);
  }

  std::memset(readBuffer.get(), 0, kChunkSize);
  // The key sits in bytes 32-33, so the answer must carry at least 34 bytes.
  if (!ExecuteCommand(CdbBuilder(0xDF).byte(2, 0x0A).build(), TransferDirection::In, kChunkSize) ||
      outcome.bytesTransferred < 34) {
    traceFlash(*this, "handshake", {{"result", "noKey"}});
    return false;
  }
  const auto k = static_cast<std::uint16_t>(readBuffer[32] << 8 | readBuffer[33]);
  const std::uint16_t response = handshakeResponse(challenge, k);

  // The rest of the answer block is noise.
  std::mt19937 noise(static_cast<std::uint32_t>(platform::clock().now().count()));
  // The noise fills all 128 bytes first, then bytes 34-35 take the response; filling afterwards
  // would erase it.
  for (std::uint32_t i = 0; i < kChunkSize; ++i) writeBuffer[i] = static_cast<std::uint8_t>(noise());
  writeBuffer[34] = static_cast<std::uint8_t>(response >> 8);
  writeBuffer[35] = static_cast<std::uint8_t>(response);
  // The same command as the key read, with byte 3 set to 01h and the 128-byte answer going out.
  const bool ok = ExecuteCommand(CdbBuilder(0xDF).byte(2, 0x0A).byte(3, 0x01).build(), TransferDirection::Out,
                                 kChunkSize);
  traceFlash(*this, "handshake", {{"result", okText(ok)}});
  return ok;
}

// ---------------------------------------------------------------- verification

bool revisionMatches(std::string_view driveRevision, std::string_view newRevision) {
  return trimmedUpper(driveRevision) == trimmedUpper(newRevision);
}

FlashRead probeFlashRead(AtapiDevice& d) {
  if (!d.readBuffer) return FlashRead::VendorRead;
  std::memset(d.readBuffer.get(), 0, kChunkSize);
  // A refused READ BUFFER switches the whole verification to the vendor read.
  return d.ReadBufferData(1, 0xF0, 0, kChunkSize, 0) ? FlashRead::ReadBuffer : FlashRead::VendorRead;
}

bool readFlashChunk(AtapiDevice& d, FlashRead read, std::uint32_t c, std::span<std::uint8_t, kFlashReadChunk> out) {
  if (!d.readBuffer) return false;
  std::memset(d.readBuffer.get(), 0, kChunkSize);
  const bool ok = read == FlashRead::ReadBuffer
                      ? d.ReadBufferData(1, 0xF0, 0, kChunkSize, c)
                      : d.VendorReadPage(0xFF, static_cast<std::uint8_t>(c >> 16), static_cast<std::uint16_t>(c & 0xFFFF));
  // A short answer fails the chunk; otherwise the comparison would see the zeros the buffer was
  // cleared to.
  if (!ok || d.outcome.bytesTransferred < kChunkSize) return false;
  std::memcpy(out.data(), d.readBuffer.get(), kChunkSize);
  if (d.encryptBank) {
    // A drive whose page asks for encryption answers its reads enciphered,
    // every chunk from the chaining value anew.
    d.rijndael.SetKey(d.flashKey, d.flashChain, 16);
    d.rijndael.DecryptData(out, out, CipherMode::Cbc);
  }
  return true;
}

bool VerifyFlash(AtapiDevice& d, std::span<const std::uint8_t> image, bool option5) {
  if (!d.readBuffer) return false;
  d.WaitReady(kReadyWaitSeconds);
  // The probe chooses the read command for the whole verification.
  const FlashRead read = probeFlashRead(d);

  // Every whole chunk, and then the bytes of a partial last chunk: read as
  // the image's last 128 bytes, so no read reaches past the image and every
  // byte of it is compared.
  struct Chunk {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::vector<Chunk> chunks;
  const auto size = static_cast<std::uint32_t>(image.size());
  // Whole chunks only: 65000 bytes give 507 chunks, at offsets 0 to 64768.
  for (std::uint32_t c = 0; c + kChunkSize <= size; c += kChunkSize) chunks.push_back({c, kChunkSize});
  if (size % kChunkSize != 0) {
    // For 65000 bytes the extra chunk starts at 64872 and compares 128 bytes, 24 of them a second
    // time; an image under 128 bytes gets one chunk at 0, compared over its own length.
    chunks.push_back({size >= kChunkSize ? size - kChunkSize : 0, std::min(size, kChunkSize)});
  }

  // Counts the differing bytes that a record excused, over all chunks; it is only reported.
  std::uint32_t tolerated = 0;
  // Every exit goes through end, so each verify trace line carries the read command, the chunk
  // count, the tolerated count and the result.
  const auto end = [&](bool ok, nlohmann::json more = nlohmann::json::object()) {
    more["read"] = flashReadName(read);
    more["chunks"] = chunks.size();
    more["tolerated"] = tolerated;
    more["result"] = okText(ok);
    traceFlash(d, "verify", std::move(more));
    return ok;
  };

  std::array<std::uint8_t, kChunkSize> chunk;
  for (const Chunk& ch : chunks) {
    const std::uint32_t c = ch.offset;
    if (!readFlashChunk(d, read, c, chunk)) return end(false, {{"failedRead", c}});
    const std::uint8_t* expected = image.data() + c;
    // A matching chunk never asks for the vendor page, so an identical image needs no vendor
    // inquiry.
    if (std::memcmp(chunk.data(), expected, ch.length) == 0) continue;

    // The vendor page is fetched again for each chunk that differs.
    if (!d.VendorInquiry()) return end(false, {{"difference", c}, {"vendorPage", false}});
    const VendorPageView page = transferredVendorPage(d);
    for (std::uint32_t j = 0; j < ch.length; ++j) {
      if (chunk[j] == expected[j]) continue;
      const std::uint32_t a = c + j;
      const auto record = coveringRecord(page, a, option5);
      // The first uncovered difference fails the verification and is reported by its address.
      if (!record) return end(false, {{"difference", a}});
      ++tolerated;
      // A record that ends right at the chunk's start covers only that byte;
      // the rest of the chunk is still compared.
      if (record->last != c) break;
    }
  }
  return end(true);
}

// ---------------------------------------------------------------- the steps

bool runPostFlashSteps(AtapiDevice& d, const STRUCT_THREAD_PARAMETER& job, std::span<const std::uint8_t> image) {
  // The single wait comes before the first eject, not between cycles.
  if (job.trayCycles > 0) {
    d.WaitReady(kReadyWaitSeconds);
    int done = 0;
    for (int n = 0; n < job.trayCycles; ++n) {
      const bool out = d.EjectTray();
      const bool in = d.LoadTray();
      // A cycle counts as completed only when both the eject and the load succeed.
      done += out && in;
    }
    // Their failures do not count.
    traceFlash(d, "trayCycles", {{"cycles", job.trayCycles}, {"completed", done}});
  }

  if (job.option23) {
    d.WaitReady(kReadyWaitSeconds);
    if (d.Identify()) {
      const std::string revision = job.extendedRevision
                                       ? fieldText(d.currentExtendedRevision, sizeof d.currentExtendedRevision)
                                       : fieldText(d.currentRevision, sizeof d.currentRevision);
      const bool ok = revisionMatches(revision, job.newRevision);
      traceFlash(d, "revision", {{"reported", revision}, {"expected", trimmedUpper(job.newRevision)},
                                 {"result", okText(ok)}});
      if (!ok) {
        d.resultCode = kFlashFailed;
        return false;
      }
    } else {
      // A drive that does not identify itself is not a failure.
      traceFlash(d, "revision", {{"result", "skipped"}});
    }
  }

  // VerifyFlash does not touch resultCode, so 208 is set here.
  if (job.option18 && !VerifyFlash(d, image, job.option5)) {
    d.resultCode = kVerifyFailed;
    return false;
  }

  if (job.packageFlag0) {
    d.WaitReady(kReadyWaitSeconds);
    const int kind = d.DriveKind();
    // 3D0h is used for any kind other than CD-ROM, DVD-ROM or combo.
    std::uint16_t base = 0x3D0;
    if (kind == kDriveKindCdRom) base = 0x000;
    if (kind == kDriveKindDvdRom || kind == kDriveKindCombo) base = 0x1D0;
    static constexpr char kMarker[] = "MTBF";
    for (std::uint16_t i = 0; i < 4; ++i) {
      // The write results are not looked at, so this step never ends the job.
      d.WriteNvramByte(static_cast<std::uint16_t>(base + i), static_cast<std::uint8_t>(kMarker[i]));
    }
    if (kind == kDriveKindDvdRom) {
      for (std::uint16_t a = 0x3C; a <= 0x3F; ++a) d.WriteNvramByte(a, 0x00);
      d.WriteNvramByte(0x35, 0x99);
    }
    // Sent once after the writes, whatever the drive kind; its result is not looked at either.
    d.ExecuteCommand(CdbBuilder(0xDF).byte(2, 0x40).build(), TransferDirection::None, 0);
    traceFlash(d, "marker", {{"kind", kind}, {"address", base}});
  }

  if (job.packageFlag1) {
    d.WaitReady(kReadyWaitSeconds);
    const bool ok = d.SendFinalCommand();
    traceFlash(d, "finalCommand", {{"result", okText(ok)}});
    if (!ok) {
      d.resultCode = kFlashFailed;
      return false;
    }
  }
  // resultCode is written only on failure, so callers clear it beforehand, as the test fixture's
  // run does.
  return true;
}

}  // namespace zeffra
