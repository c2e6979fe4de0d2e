// A small PNG writer for the screenshots of the Windows renderer: 8-bit
// RGBA, no filter, the image data in stored (uncompressed) deflate blocks,
// so it needs no compression library. Pure code, built on every system.
#pragma once

#include <cstdint>
#include <vector>

namespace zeffra::ui::win32 {

// The PNG file of a width x height image whose pixels are AARRGGBB, row by
// row from the top. Empty when the size is not positive or `pixels` holds
// fewer than width x height values.
std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint32_t>& pixels);

// The CRC-32 of PNG chunks and the Adler-32 of zlib streams.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);
std::uint32_t adler32(const std::uint8_t* data, std::size_t size, std::uint32_t adler = 1);

}  // namespace zeffra::ui::win32
