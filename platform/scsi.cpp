/*
 * Checks the shape of a pass-through request before any backend sends it.
 */
#include "platform/scsi.h"

namespace zeffra::platform {

bool checkPassThroughRequest(const PassThroughBlock& block, std::uint32_t& error) {
  const auto& r = block.sptd;
  if (r.Length != kPassThroughDirectLength || r.CdbLength == 0 || r.CdbLength > r.Cdb.size() || r.DataIn > 2 ||
      r.SenseInfoLength > block.sense.size() || (r.SenseInfoLength && r.SenseInfoOffset != kPassThroughSenseOffset) ||
      r.DataTransferLength > kPassThroughMaxTransfer) {
    error = kErrorInvalidParameter;
    return false;
  }
  // Runs after the shape test, so a malformed request without a buffer reports 87, not 998.
  if (r.DataTransferLength && !r.DataBuffer) {
    error = kErrorNoAccess;
    return false;
  }
  return true;
}

}  // namespace zeffra::platform
