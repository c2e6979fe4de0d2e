// Verified transfers of download mode: every block is written into the
// drive's buffer and read back, and the two must agree. A failed command or a
// difference ends the attempt; the next attempt starts again at block 0 with
// a fresh cipher chain and tag (FlashCipherAttempt).
#include "drive/atapi_device.h"

#include "flash/block_split.h"
#include "flash/flash_cipher.h"
#include "flash/flash_trace.h"
#include "flash/retry.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace zeffra {
namespace {

constexpr std::uint8_t kNoBank = 255;

// Where the bank's bytes lie and which of its blocks go out encrypted.
struct TransferPlan {
  std::span<const std::uint8_t> data;  // the bank, or the whole image
  std::uint32_t base = 0;              // image offset of data[0]
  std::vector<BlockPiece> blocks;      // offsets relative to data
  std::uint8_t bank = kNoBank;         // the bank byte of the write command
  bool singleImage = false;            // the command without a bank byte, the image transfer
};

// One attempt over the plan's blocks. Shared by both transfers.
bool sendBlocks(AtapiDevice& d, const TransferPlan& plan, int attempt, std::uint32_t blockSize) {
  std::optional<FlashCipherAttempt> cipher;
  if (d.encryptBank) cipher.emplace(d.flashKey, d.flashChain);
  const std::uint32_t encryptedFrom = static_cast<std::uint32_t>(d.encryptedBank) * kBankSize;
  const std::uint32_t encryptedTo = encryptedFrom + kBankSize;

  bool ok = true;
  std::size_t failedAt = 0;
  for (std::size_t j = 0; ok && j < plan.blocks.size(); ++j) {
    const BlockPiece& block = plan.blocks[j];
    std::memset(d.writeBuffer.get(), 0, block.length);
    std::memset(d.readBuffer.get(), 0, block.length);
    std::memcpy(d.writeBuffer.get(), plan.data.data() + block.offset, block.length);

    bool encrypted = false;
    if (cipher) {
      if (plan.bank == kNoBank) {
        const std::uint32_t at = plan.base + block.offset;
        encrypted = at >= encryptedFrom && at < encryptedTo;
      } else {
        encrypted = plan.bank == d.encryptedBank;
      }
    }
    if (encrypted) {
      const std::span<std::uint8_t> buffer(d.writeBuffer.get(), block.length);
      ok = cipher->encryptBlock(buffer, buffer);
    }
    ok = ok && (plan.singleImage ? d.DownloadWrite(block.offset, block.length, 0)
                                 : d.DownloadWriteBank(block.offset, block.length, 0, plan.bank));
    ok = ok && d.DownloadReadBack(block.offset, block.length);
    ok = ok && d.outcome.bytesTransferred >= block.length &&
         std::memcmp(d.readBuffer.get(), d.writeBuffer.get(), block.length) == 0;
    if (!ok) failedAt = j;
  }
  if (ok && cipher && cipher->bytesEncrypted() > 0) {
    // The encrypted bank was part of this transfer; its tag goes with its
    // commit. A bank cut short would give no tag the drive could accept.
    ok = cipher->tagReady();
    if (ok) std::copy(cipher->tag().begin(), cipher->tag().end(), d.flashMac.begin());
  }
  nlohmann::json line = {{"attempt", attempt}, {"blockSize", blockSize}, {"blocks", plan.blocks.size()},
                         {"result", okText(ok)}};
  if (!plan.singleImage) {
    line["bank"] = plan.bank == kNoBank ? nlohmann::json(nullptr) : nlohmann::json(plan.bank);
  }
  if (!ok) line["failedBlock"] = failedAt;
  traceFlash(d, plan.singleImage ? "image" : "bank", std::move(line));
  return ok;
}

}  // namespace

bool AtapiDevice::WriteBankVerified(std::span<const std::uint8_t> image, std::uint8_t bank,
                                    std::uint32_t transferBlockSize) {
  if (!writeBuffer || !readBuffer || transferBlockSize == 0 || transferBlockSize > kTransferBufferSize) return false;
  TransferPlan plan;
  plan.bank = bank;
  if (bank != kNoBank) {
    const std::size_t from = std::size_t{bank} * kBankSize;
    if (from + kBankSize > image.size()) return false;
    plan.data = image.subspan(from, kBankSize);
    plan.base = static_cast<std::uint32_t>(from);
  } else {
    plan.data = image;
  }
  plan.blocks = splitBlocks(static_cast<std::uint32_t>(plan.data.size()), transferBlockSize, SplitRule::WholeBlocksOnly);
  return tryUpTo(kTransferAttempts,
                 [&](int attempt) { return sendBlocks(*this, plan, attempt, transferBlockSize); });
}

bool AtapiDevice::WriteImageVerified(std::span<const std::uint8_t> image) {
  if (!writeBuffer || !readBuffer || blockSize == 0 || blockSize > kTransferBufferSize) return false;
  TransferPlan plan;
  plan.data = image;
  plan.singleImage = true;
  // The last, shorter block goes out with its own length.
  plan.blocks = splitBlocks(static_cast<std::uint32_t>(image.size()), blockSize, SplitRule::ShortLastBlock);
  return tryUpTo(kTransferAttempts, [&](int attempt) { return sendBlocks(*this, plan, attempt, blockSize); });
}

}  // namespace zeffra
