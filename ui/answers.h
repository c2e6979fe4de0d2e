// The answer script: what nobody-at-the-screen answers. Each entry maps a
// window's caption (exactly) to a button's caption without its '&'
// (case-insensitive) or to a result name (OK, Cancel, Yes, No, Abort, Retry,
// Ignore, or Close for a close request). ZEFFRA_ANSWERS holds either inline
// entries separated by ';':
//
//   Warning=Yes;Error=OK;Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00=Update
//
// or "@path" naming a file with one entry per line ('#' starts a comment
// line; blanks around caption and answer are ignored). A caption may contain
// '='; the answer follows the last one.
//
// A caption given several times has its answers taken in order. When they
// are used up, the last one is repeated for every further message box or
// modal dialog of that caption; a window that merely stays open gets no
// repeated answer (a repeated click on a main window's button would never
// end).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra::ui {

class AnswerScript {
 public:
  // Parses inline entries; false with `error` set on a malformed entry (the
  // script is then left unchanged).
  bool parse(std::string_view entries, std::string& error);
  // Reads a file of entries, one per line.
  bool load(const std::string& path, std::string& error);
  // The script that ZEFFRA_ANSWERS gives; empty when unset.
  bool loadEnvironment(std::string& error);

  void add(const std::string& caption, const std::string& answer);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }

  // The next answer for a window of `caption`; `repeatLast` allows the last
  // answer again once all are used.
  std::optional<std::string> next(const std::string& caption, bool repeatLast);

 private:
  bool parseLines(const std::vector<std::string>& lines, bool numbered, std::string& error);
  struct Answers {
    std::vector<std::string> answers;
    std::size_t used = 0;
  };
  std::map<std::string, Answers> entries_;
};

}  // namespace zeffra::ui
