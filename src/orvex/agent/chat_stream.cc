#include "orvex/agent/chat_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvex/agent/usage_scan.h"

namespace orvex::agent {

using json = nlohmann::json;

ChatStream::ChatStream(bool ollama, RunReporter& rep)
    : ollama_(ollama), rep_(rep), lines_([this](std::string_view text) { event(text); }) {}

void ChatStream::Body(std::string_view bytes) {
  if (status_ >= 400) {
    if (errorBody_.size() < 2048) errorBody_.append(bytes.substr(0, 2048 - errorBody_.size()));
    return;
  }
  lines_.Feed(bytes);
}

void ChatStream::event(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  haveUsage_ = UsageFromJson(j, &usage_) || haveUsage_;
  if (j.contains("error")) {
    streamError_ = j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump();
    return;
  }
  if (ollama_) {
    auto m = j.find("message");
    if (m != j.end() && m->is_object() && m->contains("content") && (*m)["content"].is_string()) {
      rep_.Delta((*m)["content"].get<std::string>());
    }
    return;
  }
  if (j.contains("choices") && j["choices"].is_array()) {
    for (const auto& c : j["choices"]) {
      if (c.is_object() && c.contains("delta") && c["delta"].is_object() && c["delta"].contains("content") &&
          c["delta"]["content"].is_string()) {
        rep_.Delta(c["delta"]["content"].get<std::string>());
      }
    }
  }
}

void ChatStream::End(Adapter::Counters& counters) {
  lines_.Finish();
  if (status_ >= 400) {
    counters.failed += 1;
    std::string tail = errorBody_;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    rep_.Fail(fmt::format("model server answered status {}{}", status_, tail.empty() ? "" : ": " + tail));
    return;
  }
  if (!streamError_.empty()) {
    counters.failed += 1;
    rep_.Fail("model server error: " + streamError_);
    return;
  }
  counters.completed += 1;
  if (!haveUsage_) {
    rep_.Complete();
    return;
  }
  counters.CountUsage(usage_);
  rep_.Complete(usage_);
}

}  // namespace orvex::agent
