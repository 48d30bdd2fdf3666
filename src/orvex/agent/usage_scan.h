#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvex/runtime.pb.h"

namespace orvex::agent {

// Token usage as model servers report it in their JSON answers: OpenAI style
// (a top-level "usage" object with prompt_tokens / completion_tokens, or
// input_tokens / output_tokens, and their details) or Ollama style (top-level
// "prompt_eval_count" and "eval_count"). A count that is not a number reads as
// absent, never as an exception; counts are clamped to 0 .. 2^31-1.
//
// Pure functions of their input: safe from any thread.

// From a parsed object. False when it names no usage.
bool UsageFromJson(const nlohmann::json& j, orvex::Usage* u);

// From one JSON document's text, without building it: the top-level object's
// members are walked and every value is skipped except the three members
// above, which alone are parsed. The answer equals UsageFromJson of the parsed
// text for every JSON object; text that is not one JSON object gives false.
// Nesting costs no stack (a skipped value's brackets are counted, not
// recursed into).
bool ReadUsage(std::string_view text, orvex::Usage* u);

}  // namespace orvex::agent
