// A running operation's progress as one line of a terminal: the percentage
// and what is happening, rewritten in place (carriage return, the text,
// cleared to the end of the line) as it changes, and ended with a newline
// when the operation's result is in.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace zeffra::ui {

// " 42 % Writing bank 3": the percentage (clamped to 0..100, three columns)
// and the message's first line with control characters as spaces, cut to
// fit `width` columns less one (a line that fills the last column wraps on
// some terminals). Wide characters (CJK) take two columns; a cut never
// splits a UTF-8 sequence.
std::string progressLine(int percent, std::string_view message, std::size_t width);

// Writes progress lines to a terminal stream, only when the text changed.
class ProgressLineWriter {
 public:
  ProgressLineWriter(std::ostream& out, std::size_t width) : out_(out), width_(width) {}

  void show(int percent, std::string_view message);
  // Ends the line shown (a newline); the next show() starts a new one.
  void end();
  bool open() const { return open_; }

 private:
  std::ostream& out_;
  std::size_t width_;
  bool open_ = false;
  std::string shown_;
};

}  // namespace zeffra::ui
