/*
 * Reads one JSON object field by field, with strict type and range checks, throwing
 * MachineFileError whose message quotes the field's dotted path. Every accessor records the key it
 * was asked for, present or not. finish(), called after all reads, then rejects any key no
 * accessor asked for.
 */
#include "sim/field_reader.h"

#include <cmath>

namespace zeffra::sim {

FieldReader::FieldReader(const nlohmann::json& value, std::string path)
    : value_(value), path_(std::move(path)) {
  // An empty path stands for the top of the file and is shown as "(top)".
  if (!value_.is_object()) {
    throw MachineFileError("machine file: field \"" + (path_.empty() ? std::string("(top)") : path_) +
                           "\" must be an object");
  }
}

std::string FieldReader::pathOf(const std::string& key) const {
  return path_.empty() ? key : path_ + "." + key;
}

void FieldReader::fail(const std::string& key, const std::string& what) const {
  throw MachineFileError("machine file: field \"" + pathOf(key) + "\" " + what);
}

bool FieldReader::has(const std::string& key) const { return value_.contains(key); }

// Records the key before looking it up, so an optional field that is absent still counts as known
// to finish().
const nlohmann::json* FieldReader::member(const std::string& key) {
  read_.insert(key);
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

std::string FieldReader::string(const std::string& key, const std::string& fallback) {
  const auto* v = member(key);
  if (!v) return fallback;
  if (!v->is_string()) fail(key, "must be a text");
  return v->get<std::string>();
}

std::int64_t FieldReader::integer(const std::string& key, std::int64_t fallback, std::int64_t min,
                                  std::int64_t max) {
  const auto* v = member(key);
  if (!v) return fallback;
  if (!v->is_number_integer()) fail(key, "must be a whole number");
  std::int64_t n = 0;
  // Unsigned values are checked against max before the cast. A value such as 2^63 would otherwise
  // turn negative and could pass min.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) fail(key, "must be at most " + std::to_string(max));
    n = static_cast<std::int64_t>(u);
  } else {
    n = v->get<std::int64_t>();
  }
  if (n < min || n > max) {
    fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
  }
  return n;
}

double FieldReader::number(const std::string& key, double fallback, double min, double max) {
  const auto* v = member(key);
  if (!v) return fallback;
  if (!v->is_number()) fail(key, "must be a number");
  const double d = v->get<double>();
  // NaN fails every comparison, so isfinite is tested explicitly; infinities are refused as well.
  if (!std::isfinite(d) || d < min || d > max) {
    fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
  }
  return d;
}

bool FieldReader::boolean(const std::string& key, bool fallback) {
  const auto* v = member(key);
  if (!v) return fallback;
  if (!v->is_boolean()) fail(key, "must be true or false");
  return v->get<bool>();
}

const nlohmann::json* FieldReader::object(const std::string& key) {
  const auto* v = member(key);
  if (v && !v->is_object()) fail(key, "must be an object");
  return v;
}

const nlohmann::json* FieldReader::array(const std::string& key) {
  const auto* v = member(key);
  if (v && !v->is_array()) fail(key, "must be a list");
  return v;
}

// nlohmann::json keeps object keys sorted, so the unknown key reported is the first one in
// alphabetical order.
void FieldReader::finish() const {
  for (const auto& [key, v] : value_.items()) {
    (void)v;
    if (!read_.count(key)) throw MachineFileError("machine file: unknown field \"" + pathOf(key) + "\"");
  }
}

}  // namespace zeffra::sim
