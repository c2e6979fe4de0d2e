// Block splitting for the download transfers: one function, and each use
// names the rule it follows.
#pragma once

#include <cstdint>
#include <vector>

namespace zeffra {

enum class SplitRule {
  // count / blockSize whole blocks; a tail shorter than a block is not
  // sent. The verified bank transfer (a 64 KiB bank, or a whole image sent
  // with bank number 255).
  WholeBlocksOnly,
  // count / blockSize rounded up; the last block is shorter when the count
  // is not a multiple of the block size and goes out with its own length.
  // The verified image transfer.
  ShortLastBlock,
  // Pieces of blockSize bytes at increasing offsets; the last piece is the
  // remainder, or a full block when the count is a multiple. There is always
  // a last piece, even for an empty payload, because it carries the control
  // byte that ends the upload (7Fh). The profile upload.
  BufferPieces,
};

struct BlockPiece {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const BlockPiece&, const BlockPiece&) = default;
};

// The pieces of `count` bytes sent in blocks of `blockSize` bytes by `rule`,
// in sending order. A block size of 0 gives no pieces.
std::vector<BlockPiece> splitBlocks(std::uint32_t count, std::uint32_t blockSize, SplitRule rule);

}  // namespace zeffra
