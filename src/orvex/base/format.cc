#include "orvex/base/format.h"

#include <cstdint>
#include <cstdio>

namespace orvex::base {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its width;
// an invalid sequence gives (-1, 1).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Printable code points beyond ASCII. This covers the format, separator,
// private-use and non-character ranges that Go's unicode.IsPrint rejects;
// unassigned code points are treated as printable.
bool IsPrintNonASCII(int32_t r) {
  if (r <= 0xA0) return false;                    // C1 controls and no-break space
  if (r == 0x1680) return false;                  // ogham space mark
  if (r == 0xAD) return false;                    // soft hyphen
  if (r >= 0x600 && r <= 0x605) return false;     // Arabic number signs (format)
  if (r == 0x61C || r == 0x6DD || r == 0x70F) return false;
  if (r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;   // spaces and zero-width marks
  if (r >= 0x2028 && r <= 0x202F) return false;   // line/paragraph separators, bidi controls, nnbsp
  if (r >= 0x205F && r <= 0x206F) return false;   // math space, invisible operators, bidi isolates
  if (r == 0x3000) return false;                  // ideographic space
  if (r >= 0xD800 && r <= 0xF8FF) return false;   // surrogates and private use
  if (r == 0xFEFF) return false;                  // byte order mark
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;   // interlinear annotations
  if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters U+xxFFFE/U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;   // non-characters
  if (r >= 0xE0000 && r <= 0xE007F) return false; // tags
  if (r >= 0xF0000) return false;                 // supplementary private use
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && IsPrintNonASCII(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

namespace {

// Formats v / 10^prec with its fractional digits, trailing zeros dropped
// (Go's fmtFrac + fmtInt, written forwards).
std::string FracString(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) {
    out.push_back('.');
    out += frac;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracString(u, 3) + "\xC2\xB5s";
    } else {
      out = FracString(u, 6) + "ms";
    }
  } else {
    const uint64_t secs_part = u % 60000000000ULL;  // nanoseconds within the minute
    out = FracString(secs_part, 9) + "s";
    u /= 60000000000ULL;  // whole minutes
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvex::base
