#include "orvex/agent/usage_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::agent {
namespace {

using json = nlohmann::json;

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// A member's count: absent when missing or not a number.
std::optional<int32_t> countOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  const json& v = *it;
  if (v.is_number_unsigned()) return static_cast<int32_t>(std::min<uint64_t>(v.get<uint64_t>(), kMaxCount));
  if (v.is_number_integer()) return static_cast<int32_t>(std::clamp<int64_t>(v.get<int64_t>(), 0, kMaxCount));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    return static_cast<int32_t>(std::min<double>(d, static_cast<double>(kMaxCount)));
  }
  return std::nullopt;
}

int32_t firstCount(const json& obj, const char* key, const char* fallback) {
  if (auto c = countOf(obj, key)) return *c;
  if (fallback != nullptr) {
    if (auto c = countOf(obj, fallback)) return *c;
  }
  return 0;
}

// Walks one JSON text over its top-level object.
class Walker {
 public:
  explicit Walker(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool done() const { return i_ == s_.size(); }
  size_t pos() const { return i_; }
  std::string_view from(size_t start) const { return s_.substr(start, i_ - start); }

  // Past one string (at its opening quote); false when it never closes.
  bool string() {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      i_ += c == '\\' ? 2 : 1;
    }
    return false;
  }

  // Past one value of any kind. Brackets are matched on a stack of their own,
  // so deep nesting costs heap bytes, not stack frames.
  bool value() {
    ws();
    if (at('"')) return string();
    if (!at('{') && !at('[')) return scalar();
    std::vector<char> open;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        if (!string()) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') {
        open.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != c) return false;
        open.pop_back();
        if (open.empty()) return true;
      }
    }
    return false;
  }

 private:
  // A number or a literal: its characters up to the next delimiter.
  bool scalar() {
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
      if (c == '"' || c == '{' || c == '[' || c == ':') return false;
      ++i_;
    }
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The member name a quoted key with escapes spells.
std::optional<std::string> keyOf(std::string_view quoted) {
  json k = json::parse(quoted, nullptr, false);
  if (!k.is_string()) return std::nullopt;
  return k.get<std::string>();
}

}  // namespace

bool UsageFromJson(const json& j, orvex::Usage* u) {
  if (!j.is_object()) return false;
  auto usage = j.find("usage");
  if (usage != j.end() && usage->is_object()) {
    const json& x = *usage;
    u->set_input_tokens(firstCount(x, "prompt_tokens", "input_tokens"));
    u->set_output_tokens(firstCount(x, "completion_tokens", "output_tokens"));
    auto out = x.find("completion_tokens_details");
    if (out != x.end() && out->is_object()) u->set_reasoning_tokens(firstCount(*out, "reasoning_tokens", nullptr));
    auto in = x.find("prompt_tokens_details");
    if (in != x.end() && in->is_object()) u->set_cached_input_tokens(firstCount(*in, "cached_tokens", nullptr));
    return true;
  }
  if (j.contains("eval_count") || j.contains("prompt_eval_count")) {
    u->set_input_tokens(firstCount(j, "prompt_eval_count", nullptr));
    u->set_output_tokens(firstCount(j, "eval_count", nullptr));
    return true;
  }
  return false;
}

bool ReadUsage(std::string_view text, orvex::Usage* u) {
  static constexpr const char* kWanted[] = {"usage", "prompt_eval_count", "eval_count"};
  // Most events of a stream carry no usage. Without a backslash every member
  // name is spelled as it reads, so text holding none of the wanted names
  // holds none of their members: it is passed over without a walk.
  if (text.find('\\') == std::string_view::npos && text.find("usage") == std::string_view::npos &&
      text.find("eval_count") == std::string_view::npos) {
    return false;
  }
  Walker w(text);
  w.ws();
  if (!w.eat('{')) return false;
  json found = json::object();  // the wanted members, parsed; a later duplicate wins, as in a parse
  w.ws();
  if (!w.eat('}')) {
    for (;;) {
      w.ws();
      const size_t keyStart = w.pos();
      if (!w.string()) return false;
      const std::string_view quoted = w.from(keyStart);
      w.ws();
      if (!w.eat(':')) return false;
      w.ws();
      const size_t valueStart = w.pos();
      if (!w.value()) return false;
      const std::string_view raw = w.from(valueStart);
      std::string decoded;
      std::string_view name = quoted.substr(1, quoted.size() - 2);
      if (name.find('\\') != std::string_view::npos) {
        auto key = keyOf(quoted);
        if (!key) return false;
        decoded = std::move(*key);
        name = decoded;
      }
      for (const char* want : kWanted) {
        if (name != want) continue;
        json v = json::parse(raw, nullptr, false);
        if (v.is_discarded()) return false;
        found[std::string(name)] = std::move(v);
        break;
      }
      w.ws();
      if (w.eat(',')) continue;
      if (w.eat('}')) break;
      return false;
    }
  }
  w.ws();
  if (!w.done()) return false;
  return UsageFromJson(found, u);
}

}  // namespace orvex::agent
