/*
 * Holds disjoint half-open ranges in a map from start to end. add merges overlapping or adjacent
 * ranges, so covers and touches each need only one ordered lookup.
 */
#include "sim/loader.h"

#include <algorithm>
#include <iterator>

namespace zeffra::sim {

void ByteRanges::add(std::uint32_t first, std::uint32_t end) {
  if (first >= end) return;
  // Example: holding [0,10) and [20,30), add(10,20) first joins the predecessor, which ends at 10,
  // and then [20,30), which starts at 20, giving [0,30).
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= first) {
      first = before->first;
      end = std::max(end, before->second);
      it = ranges_.erase(before);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_[first] = end;
}

bool ByteRanges::covers(std::uint32_t first, std::uint32_t end) const {
  if (first >= end) return true;
  auto it = ranges_.upper_bound(first);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= first && it->second >= end;
}

bool ByteRanges::touches(std::uint32_t first, std::uint32_t end) const {
  if (first >= end) return false;
  auto it = ranges_.lower_bound(end);
  if (it == ranges_.begin()) return false;
  --it;
  return it->second > first;
}

}  // namespace zeffra::sim
