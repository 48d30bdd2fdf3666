#include "orvex/config/config.h"

#include <fmt/format.h>

#include "orvex/base/format.h"

namespace orvex::config {

std::string TrimSpace(const std::string& s) {
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string NormalizeProviderType(const std::string& t) {
  const std::string s = ToLower(TrimSpace(t));
  if (s == "cli" || s == "ollama") return s;
  if (s == "vllm" || s == "sglang" || s == "lemonade" || s == "vllm-mlx" || s == "openai_api" ||
      s == "openai_compat" || s == "velmora_claude" || s == "velmora_openai") {
    return "openai_compat";
  }
  return t;
}

base::Status NodeProviderConf::Validate() const {
  if (!Adapter.empty()) return {};
  const std::string norm = NormalizeProviderType(Type);
  if (norm == "ollama" || norm == "openai_compat" || norm == "cli") return {};
  return base::Error(fmt::format("provider {}: unsupported type {} for provider-first compile",
                                 base::Quote(ID), base::Quote(Type)));
}

}  // namespace orvex::config
