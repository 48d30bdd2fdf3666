#include "orvex/config/config.h"

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/config/adapter_type.h"

namespace orvex::config {

namespace {

// Byte length of the white-space character that fills s[0, n) exactly, or
// 0. White space is ASCII space, \t, \n, \v, \f, \r and the Unicode space
// characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) in UTF-8.
size_t spaceLen(const unsigned char* s, size_t n) {
  if (n >= 1 && (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r'))) return 1;
  if (n >= 2 && s[0] == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0)) return 2;
  if (n >= 3) {
    const unsigned b0 = s[0], b1 = s[1], b2 = s[2];
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A && b2 >= 0x80)) return 3;  // U+2000-U+200A
    if (b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

}  // namespace

std::string TrimSpace(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t n = spaceLen(p + b, e - b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = 0;
    for (size_t k = 1; k <= 3 && k <= e - b && n == 0; ++k) {
      if (spaceLen(p + e - k, k) == k) n = k;
    }
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string NormalizeProviderType(const std::string& t) {
  if (const AdapterType* type = AdapterTypeForProvider(t)) return std::string(type->name);
  return t;
}

base::Status NodeProviderConf::Validate() const {
  if (!Adapter.empty()) return {};
  const AdapterType* type = AdapterTypeForProvider(Type);
  if (type != nullptr && type->compileProvider != nullptr) return {};
  return base::Error(fmt::format("provider {}: unsupported type {} for provider-first compile",
                                 base::Quote(ID), base::Quote(Type)));
}

}  // namespace orvex::config
