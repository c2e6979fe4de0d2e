/*
 * Writes a PNG file in memory without a compression library. encodePng turns AARRGGBB pixels into
 * rows of a filter byte and RGBA bytes, wraps them in a zlib stream of stored deflate blocks
 * closed by their Adler-32, then frames signature, header, data and end as chunks, each closed by
 * a CRC-32. The CRC table is built once, on first use, by a function-local static.
 */
#include "ui/win32/png_writer.h"

#include <array>
#include <algorithm>
#include <limits>

namespace zeffra::ui::win32 {

namespace {

const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Each entry is its byte value after eight shift-and-xor steps, so crc32 can consume a whole
      // byte with one lookup.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Big-endian, as chunk lengths, image sizes and checksums are stored in the file.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts only the data; the CRC covers the four type bytes and the data, which is why
// it starts at the offset taken after the length. The type array's terminator is not copied.
void chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(out.data() + start, out.size() - start));
}

// A stored block holds at most 65535 bytes.
constexpr std::size_t kStoredBlock = 65535;

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  const auto& table = crcTable();
  // Inverted on entry and exit, so passing a previous result back in continues the same checksum.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t adler32(const std::uint8_t* data, std::size_t size, std::uint32_t adler) {
  // The low half is the byte sum, the high half the sum of those sums, both kept modulo 65521; the
  // default 1 starts with a at 1 and b at 0.
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  for (std::size_t i = 0; i < size; ++i) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint32_t>& pixels) {
  if (width <= 0 || height <= 0) return {};
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  // Rows of 4 bytes a pixel and a filter byte must fit a chunk's 31-bit length.
  if (w > (std::numeric_limits<std::uint32_t>::max() / 2 - 1) / 4 / h || pixels.size() < w * h) return {};

  // The raw image: each row a filter byte (0, none) and its RGBA bytes.
  std::vector<std::uint8_t> raw;
  raw.reserve(h * (1 + 4 * w));
  for (std::size_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint32_t p = pixels[y * w + x];
      raw.push_back(static_cast<std::uint8_t>(p >> 16));
      raw.push_back(static_cast<std::uint8_t>(p >> 8));
      raw.push_back(static_cast<std::uint8_t>(p));
      raw.push_back(static_cast<std::uint8_t>(p >> 24));
    }
  }

  // The zlib stream: header (deflate, 32K window, no preset dictionary,
  // check bits making it a multiple of 31), stored blocks, Adler-32.
  std::vector<std::uint8_t> z = {0x78, 0x01};
  std::size_t offset = 0;
  do {
    // Example: 640x40 gives 40 rows of 2561 bytes, 102440 in all, sent as a 65535-byte block and a
    // final 36905-byte one.
    const std::size_t n = std::min(kStoredBlock, raw.size() - offset);
    const bool last = offset + n == raw.size();
    z.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00
    // LEN little-endian, then NLEN, its ones' complement.
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
             raw.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
  } while (offset < raw.size());
  put32(z, adler32(raw.data(), raw.size()));

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, static_cast<std::uint32_t>(w));
  put32(header, static_cast<std::uint32_t>(h));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter method, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

}  // namespace zeffra::ui::win32
