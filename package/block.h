// Access to the executable's own package block (package/package_block.cpp).
// Only the descriptor's ownPackage() uses it; everything else goes through
// PackageDescriptor.
#pragma once

#include <cstdint>
#include <span>

#include "package/layout.h"

namespace zeffra::detail {

std::span<std::uint8_t, layout::kPackageSize> ownPackageBlock();

}  // namespace zeffra::detail
