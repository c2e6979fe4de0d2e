/*
 * Formats a percentage and the first line of a message into one terminal line, cut to a column
 * width, and writes such lines in place through ProgressLineWriter. progressLine measures columns
 * by decoding each UTF-8 sequence and counting the listed wide ranges as two columns. The writer
 * keeps the last line written, so show() writes only on a change and end() closes the line with a
 * newline.
 */
#include "ui/progress_line.h"

#include <algorithm>
#include <cstdint>

namespace zeffra::ui {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // A lead byte of 0xF5 or above gets 1 here, just as continuation bytes and 0xC0/0xC1 do below.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

std::uint32_t decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

bool wide(std::uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

std::string progressLine(int percent, std::string_view message, std::size_t width) {
  const int p = std::clamp(percent, 0, 100);
  // Pads the number to three columns: 7 gives "  7", 42 gives " 42" and 100 gives "100".
  std::string line = std::string(p < 10 ? 2 : p < 100 ? 1 : 0, ' ') + std::to_string(p) + " %";
  // One column is kept free, and width 0 leaves no room at all. Example: width 4 gives fits 3, so
  // "100 %" is cut to "100".
  const std::size_t fits = width > 0 ? width - 1 : 0;
  if (line.size() > fits) return line.substr(0, fits);
  const std::string_view first = message.substr(0, message.find('\n'));
  if (first.empty()) return line;
  line += ' ';
  std::size_t columns = line.size();
  for (std::size_t i = 0; i < first.size();) {
    std::size_t n = sequenceLength(static_cast<unsigned char>(first[i]));
    if (i + n > first.size()) n = 1;  // cut short: each byte on its own
    const std::string_view seq = first.substr(i, n);
    const std::uint32_t c = decode(seq);
    const std::size_t w = wide(c) ? 2 : 1;
    // Stops at the first character that does not fit, so a wide one is left out whole. Example:
    // width 10 gives fits 9; after "  1 % " (6 columns) one wide character reaches 8, and a second
    // would need 10.
    if (columns + w > fits) break;
    // A control character still takes the single column counted for it.
    if (c < 0x20 || c == 0x7F) {
      line += ' ';
    } else {
      line += seq;
    }
    columns += w;
    i += n;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void ProgressLineWriter::show(int percent, std::string_view message) {
  std::string line = progressLine(percent, message, width_);
  // While the line is open, an unchanged line is not written again; after end() the same text is
  // written anew.
  if (open_ && line == shown_) return;
  // The carriage return goes back to column 0, and the erase-to-end-of-line sequence clears what a
  // longer earlier line left to the right.
  out_ << '\r' << line << "\x1b[K";
  out_.flush();
  shown_ = std::move(line);
  open_ = true;
}

void ProgressLineWriter::end() {
  if (!open_) return;
  out_ << '\n';
  out_.flush();
  open_ = false;
  shown_.clear();
}

}  // namespace zeffra::ui
