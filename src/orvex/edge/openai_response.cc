/*
 * Turns a run's output into OpenAI-style completion replies, either one whole JSON body or a
 * stream of server-sent events. The id, model and creation time given at construction are repeated
 * in every chunk and body. A streaming caller passes run events in order to one shaper, because
 * whether the assistant role has gone out is remembered between calls. Frequent text deltas skip
 * the JSON objects and are spliced into prebuilt text.
 */
#include "orvex/edge/openai_response.h"

#include "orvex/edge/http_replies.h"

namespace orvex::edge {

using json = nlohmann::json;

CompletionShaper::CompletionShaper(bool chat, std::string model, std::string id, int64_t created)
    : chat_(chat), model_(std::move(model)), id_(std::move(id)), created_(created) {}

json CompletionShaper::Chunk(const std::string& delta, const json& finish) {
  json choice{{"index", 0}, {"finish_reason", finish}};
  if (chat_) {
    json d = json::object();
    if (!roleSent_) d["role"] = "assistant";
    // An empty delta is still written while finish is null, but the closing chunk leaves content
    // out, so after earlier text its delta is {}.
    if (!delta.empty() || finish.is_null()) d["content"] = delta;
    choice["delta"] = d;
  } else {
    choice["text"] = delta;
  }
  // Set for plain completions too, since EventText also reads it to choose the spliced path.
  roleSent_ = true;
  return json{{"id", id_},
              {"object", chat_ ? "chat.completion.chunk" : "text_completion"},
              {"created", created_},
              {"model", model_},
              {"choices", json::array({choice})}};
}

json CompletionShaper::Whole(const std::string& text, const orvex::Usage* usage) const {
  json choice{{"index", 0}, {"finish_reason", "stop"}};
  if (chat_) {
    choice["message"] = {{"role", "assistant"}, {"content", text}};
  } else {
    choice["text"] = text;
  }
  json j{{"id", id_},
         {"object", chat_ ? "chat.completion" : "text_completion"},
         {"created", created_},
         {"model", model_},
         {"choices", json::array({choice})}};
  if (usage != nullptr) j["usage"] = UsageJSON(*usage);
  return j;
}

// Builds the text of Whole by hand, so a field added or renamed there must change here too, at its
// sorted place.
std::string CompletionShaper::WholeText(const std::string& text, const orvex::Usage* usage) const {
  // Keys in the order the JSON objects of Whole are written (sorted).
  std::string out = chat_ ? R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":)"
                          : R"({"choices":[{"finish_reason":"stop","index":0,"text":)";
  out += DumpJSON(text);
  out += chat_ ? R"(,"role":"assistant"}}],"created":)" : R"(}],"created":)";
  out += std::to_string(created_);
  out += R"(,"id":)" + DumpJSON(id_) + R"(,"model":)" + DumpJSON(model_);
  out += chat_ ? R"(,"object":"chat.completion")" : R"(,"object":"text_completion")";
  if (usage != nullptr) out += R"(,"usage":)" + DumpJSON(UsageJSON(*usage));
  out += "}";
  return out;
}

json CompletionShaper::UsageJSON(const orvex::Usage& u) {
  return json{{"prompt_tokens", u.input_tokens()},
              {"completion_tokens", u.output_tokens()},
              {"total_tokens", u.input_tokens() + u.output_tokens()}};
}

std::string CompletionShaper::EventText(const orvex::RunEvent& ev) {
  std::string out;
  if (ev.type() == "complete") {
    // A final event with delta "hi" gives a chunk with "hi", then an empty one with finish_reason
    // "stop" and any usage, then [DONE].
    if (!ev.delta().empty()) out += SSEData(Chunk(ev.delta(), nullptr));
    json last = Chunk("", "stop");
    if (ev.has_usage()) last["usage"] = UsageJSON(ev.usage());
    out += SSEData(last);
    out += "data: [DONE]\n\n";
  } else if (ev.type() == "error" || ev.type() == "cancelled") {
    out = SSEErrorAndDone(ev.error().empty() ? ev.type() : ev.error(), "upstream_error");
  } else if (!ev.delta().empty()) {
    // The first delta must go through Chunk, because the spliced text never carries the role. An
    // event without a delta yields an empty string.
    out = roleSent_ ? deltaEvent(ev.delta()) : SSEData(Chunk(ev.delta(), nullptr));
  }
  return out;
}

std::string CompletionShaper::deltaEvent(const std::string& delta) {
  // Built once, on the first call; only the escaped delta differs between events.
  if (deltaHead_.empty()) {
    // Keys in the order the JSON objects of Chunk are written (sorted).
    deltaHead_ = chat_ ? R"(data: {"choices":[{"delta":{"content":)"
                       : R"(data: {"choices":[{"finish_reason":null,"index":0,"text":)";
    deltaTail_ = std::string(chat_ ? R"(},"finish_reason":null,"index":0}],"created":)" : R"(}],"created":)") +
                 std::to_string(created_) + R"(,"id":)" + DumpJSON(id_) + R"(,"model":)" + DumpJSON(model_) +
                 R"(,"object":)" + (chat_ ? R"("chat.completion.chunk")" : R"("text_completion")") + "}\n\n";
  }
  return deltaHead_ + DumpJSON(delta) + deltaTail_;
}

std::string SSEData(const json& j) { return "data: " + DumpJSON(j) + "\n\n"; }

std::string SSEErrorAndDone(const std::string& message, const std::string& type) {
  return SSEData(json{{"error", {{"message", message}, {"type", type}}}}) + "data: [DONE]\n\n";
}

}  // namespace orvex::edge
