/*
 * Cuts a byte count into offset and length pieces of one block size, always the whole blocks
 * first, then a tail piece whose presence depends on the rule.
 */
#include "flash/block_split.h"

namespace zeffra {

std::vector<BlockPiece> splitBlocks(std::uint32_t count, std::uint32_t blockSize, SplitRule rule) {
  std::vector<BlockPiece> pieces;
  // Returning here keeps the division and remainder below from dividing by zero.
  if (blockSize == 0) return pieces;
  const std::uint32_t whole = count / blockSize;
  const std::uint32_t tail = count % blockSize;
  pieces.reserve(whole + 1);
  for (std::uint32_t j = 0; j < whole; ++j) pieces.push_back({j * blockSize, blockSize});
  switch (rule) {
    case SplitRule::WholeBlocksOnly:
      break;
    case SplitRule::ShortLastBlock:
      if (tail != 0) pieces.push_back({whole * blockSize, tail});
      break;
    case SplitRule::BufferPieces:
      // An empty piece list means count was below one block, so 0 bytes gives the single piece {0,
      // 0}, while 8192 in 4096-byte blocks adds nothing after its two whole blocks.
      if (tail != 0 || pieces.empty()) pieces.push_back({whole * blockSize, tail});
      break;
  }
  return pieces;
}

}  // namespace zeffra
