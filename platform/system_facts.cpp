#include "platform/system_facts.h"
#include "platform/registry.h"

#include <charconv>

namespace zeffra::platform {

std::optional<Sid> Sid::parse(const std::string& text) {
  // S-1-<authority>-<sub>-<sub>...
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
  std::vector<std::uint64_t> parts;
  const char* p = text.data() + 2;
  const char* end = text.data() + text.size();
  while (p < end) {
    std::uint64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || next == p) return std::nullopt;
    parts.push_back(v);
    p = next;
    if (p == end) break;
    if (*p != '-') return std::nullopt;
    ++p;
    if (p == end) return std::nullopt;
  }
  if (parts.size() < 2 || parts[0] != 1 || parts.size() > 2 + 15) return std::nullopt;
  if (parts[1] > 0xFFFFFFFFFFFFull) return std::nullopt;
  Sid sid;
  for (int i = 0; i < 6; ++i) sid.authority[5 - i] = static_cast<std::uint8_t>(parts[1] >> (8 * i));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFull) return std::nullopt;
    sid.subAuthorities.push_back(static_cast<std::uint32_t>(parts[i]));
  }
  return sid;
}

std::string Sid::toString() const {
  std::uint64_t authorityValue = 0;
  for (std::uint8_t b : authority) authorityValue = (authorityValue << 8) | b;
  std::string out = "S-1-" + std::to_string(authorityValue);
  for (std::uint32_t s : subAuthorities) out += "-" + std::to_string(s);
  return out;
}

RegistryValue RegistryValue::string(const std::string& text) {
  RegistryValue v;
  v.type = RegistryType::Sz;
  v.data.assign(text.begin(), text.end());
  v.data.push_back(0);
  return v;
}

}  // namespace zeffra::platform
