/*
 * Builds the answer script from inline text, a file or the ZEFFRA_ANSWERS environment variable,
 * then hands out answers per window caption. parse and load both reduce their input to lines and
 * pass them to parseLines. parseLines adds each entry to a copy of the script and keeps the copy
 * only if every entry was well formed. next walks each caption's answers with a cursor that is
 * never rewound.
 */
#include "ui/answers.h"

#include <cstdlib>
#include <fstream>

namespace zeffra::ui {

namespace {

// Strips spaces, tabs, CR and LF from both ends only, so a file line "  Warning = Yes  \r" becomes
// "Warning = Yes".
std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

bool AnswerScript::parseLines(const std::vector<std::string>& lines, bool numbered, std::string& error) {
  // All entries are added to a copy, so any malformed entry leaves *this exactly as it was. New
  // entries add to the existing answers instead of replacing them.
  AnswerScript parsed = *this;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string entry = trim(lines[i]);
    // Blank entries are skipped in both modes. '#' starts a comment only in files, so an inline
    // entry starting with '#' is parsed as a caption.
    if (entry.empty() || (numbered && entry[0] == '#')) continue;
    const std::string where = numbered ? "line " + std::to_string(i + 1) : "entry \"" + entry + "\"";
    // Splits at the last '=': "a=b=Close" gives the caption "a=b" and the answer "Close".
    const std::size_t eq = entry.rfind('=');
    if (eq == std::string::npos) {
      error = where + ": no '=' between the window's caption and the answer";
      return false;
    }
    const std::string caption = trim(std::string_view(entry).substr(0, eq));
    const std::string answer = trim(std::string_view(entry).substr(eq + 1));
    if (caption.empty()) {
      error = where + ": no window caption before '='";
      return false;
    }
    if (answer.empty()) {
      error = where + ": no answer after '='";
      return false;
    }
    parsed.add(caption, answer);
  }
  *this = std::move(parsed);
  return true;
}

bool AnswerScript::parse(std::string_view entries, std::string& error) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t semicolon = entries.find(';', pos);
    // Every piece is kept, including empty ones: "A=1;;B=2;" gives "A=1", "", "B=2" and "".
    // parseLines then skips the empty pieces.
    parts.emplace_back(entries.substr(pos, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - pos));
    if (semicolon == std::string_view::npos) break;
    pos = semicolon + 1;
  }
  return parseLines(parts, false, error);
}

bool AnswerScript::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the answer file \"" + path + "\"";
    return false;
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // The path is put in front of parseLines' "line N: ..." message, so the error names both the
  // file and the line.
  if (!parseLines(lines, true, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool AnswerScript::loadEnvironment(std::string& error) {
  const char* value = std::getenv("ZEFFRA_ANSWERS");
  // An unset or empty variable counts as success and leaves the script untouched.
  if (!value || !*value) return true;
  const std::string_view text(value);
  if (text[0] == '@') return load(std::string(text.substr(1)), error);
  return parse(text, error);
}

void AnswerScript::add(const std::string& caption, const std::string& answer) {
  entries_[caption].answers.push_back(answer);
}

std::optional<std::string> AnswerScript::next(const std::string& caption, bool repeatLast) {
  const auto it = entries_.find(caption);
  // A caption that is unknown or has no answers gives nullopt. Captions match exactly, so case
  // matters.
  if (it == entries_.end() || it->second.answers.empty()) return std::nullopt;
  Answers& a = it->second;
  // Answers "Yes" then "No": the first two calls return them in order. After that, only a call
  // with repeatLast returns "No" again.
  if (a.used < a.answers.size()) return a.answers[a.used++];
  if (repeatLast) return a.answers.back();
  return std::nullopt;
}

}  // namespace zeffra::ui
