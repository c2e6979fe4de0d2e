#include "flash/block_split.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zeffra {

void PrintTo(const BlockPiece& p, std::ostream* os) { *os << "{" << p.offset << ", " << p.length << "}"; }

namespace {

using Pieces = std::vector<BlockPiece>;

struct Case {
  std::uint32_t count;
  std::uint32_t blockSize;
  SplitRule rule;
  Pieces expected;
};

std::string ruleName(SplitRule rule) {
  switch (rule) {
    case SplitRule::WholeBlocksOnly: return "whole blocks only";
    case SplitRule::ShortLastBlock: return "short last block";
    case SplitRule::BufferPieces: return "buffer pieces";
  }
  return "?";
}

TEST(SplitBlocks, EachRuleAtTheEdges) {
  using enum SplitRule;
  const Case cases[] = {
      // Exact multiples: every rule gives the same whole blocks.
      {8192, 4096, WholeBlocksOnly, {{0, 4096}, {4096, 4096}}},
      {8192, 4096, ShortLastBlock, {{0, 4096}, {4096, 4096}}},
      {8192, 4096, BufferPieces, {{0, 4096}, {4096, 4096}}},
      // A tail: dropped, sent short, sent as the last piece.
      {10000, 4096, WholeBlocksOnly, {{0, 4096}, {4096, 4096}}},
      {10000, 4096, ShortLastBlock, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
      {10000, 4096, BufferPieces, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
      // Below one block.
      {1004, 4096, WholeBlocksOnly, {}},
      {1004, 4096, ShortLastBlock, {{0, 1004}}},
      {1004, 4096, BufferPieces, {{0, 1004}}},
      // Nothing to send: only the profile upload still sends its closing piece.
      {0, 4096, WholeBlocksOnly, {}},
      {0, 4096, ShortLastBlock, {}},
      {0, 4096, BufferPieces, {{0, 0}}},
      // One byte over a block.
      {4097, 4096, ShortLastBlock, {{0, 4096}, {4096, 1}}},
      {4097, 4096, WholeBlocksOnly, {{0, 4096}}},
      // A block size of 0 splits nothing.
      {4096, 0, ShortLastBlock, {}},
      {4096, 0, BufferPieces, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitBlocks(c.count, c.blockSize, c.rule), c.expected)
        << c.count << " bytes in blocks of " << c.blockSize << ", " << ruleName(c.rule);
  }
}

}  // namespace
}  // namespace zeffra
