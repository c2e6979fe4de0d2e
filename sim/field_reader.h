// Strict reading of a machine file: every field is checked for its type and
// range, and a field the reader does not know is an error. Errors name the
// field by its path ("windows.majorVersion").
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

namespace zeffra::sim {

class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FieldReader {
 public:
  // `value` must be an object; `path` names it in messages ("" for the top).
  FieldReader(const nlohmann::json& value, std::string path);

  bool has(const std::string& key) const;
  std::string string(const std::string& key, const std::string& fallback);
  std::int64_t integer(const std::string& key, std::int64_t fallback, std::int64_t min, std::int64_t max);
  double number(const std::string& key, double fallback, double min, double max);
  bool boolean(const std::string& key, bool fallback);
  // The raw member, marked as read; nullptr when absent.
  const nlohmann::json* member(const std::string& key);
  // A member that must be an object or an array when present.
  const nlohmann::json* object(const std::string& key);
  const nlohmann::json* array(const std::string& key);

  // Fails on the first member that was never read.
  void finish() const;

  std::string pathOf(const std::string& key) const;
  [[noreturn]] void fail(const std::string& key, const std::string& what) const;

 private:
  const nlohmann::json& value_;
  std::string path_;
  std::set<std::string> read_;
};

}  // namespace zeffra::sim
