#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "orvex/runtime.pb.h"

// The OpenAI objects the run path answers with: a whole chat.completion or
// text_completion, or its chunks for Server-Sent Events.
namespace orvex::edge {

// Builds one completion's objects; the id and "created" stay the same for
// every chunk of it. Not thread-safe: one per response, used on its strand.
class CompletionShaper {
 public:
  CompletionShaper(bool chat, std::string model, std::string id, int64_t created);

  // A chunk with this delta (the first one also carries the role) and
  // finish_reason (null while the completion goes on).
  nlohmann::json Chunk(const std::string& delta, const nlohmann::json& finish);
  // The whole completion; usage is left out when the run reported none.
  nlohmann::json Whole(const std::string& text, const orvex::Usage* usage) const;
  // The same, written: the bytes of DumpJSON(Whole(text, usage)) with only
  // the text dumped on its own.
  std::string WholeText(const std::string& text, const orvex::Usage* usage) const;
  static nlohmann::json UsageJSON(const orvex::Usage& u);

  // The SSE text of a run event: its delta as a chunk; for "complete" the
  // last chunk (finish_reason "stop", usage) and [DONE]; for "error" and
  // "cancelled" an error object and [DONE]. "" for an event with nothing to
  // send.
  std::string EventText(const orvex::RunEvent& ev);

 private:
  // The SSE text of a chunk after the first one that carries only delta:
  // the bytes of SSEData(Chunk(delta, nullptr)), with only the delta dumped
  // per chunk (its fixed parts are dumped once, on the first use).
  std::string deltaEvent(const std::string& delta);

  bool chat_;
  std::string model_;
  std::string id_;
  int64_t created_;
  bool roleSent_ = false;
  std::string deltaHead_;  // a delta chunk's text before its dumped delta
  std::string deltaTail_;  // and after it
};

// "data: <json>\n\n".
std::string SSEData(const nlohmann::json& j);
// The end of an SSE stream the edge has to cut: an error object, then
// [DONE].
std::string SSEErrorAndDone(const std::string& message, const std::string& type);

}  // namespace orvex::edge
