/*
 * Answers work by echoing its input, with no model server behind it: a run's prompt goes back as
 * deltas, and a tunnel is routed by the end of its path to a chat completion, a model list or an
 * error. Both streaming loops follow a schedule built from wordDelay and check for cancel and
 * deadline before each word. Usage is the word count of the text, the same for input and output,
 * and is counted only once an answer is complete. A tunnel answer opens with Start and closes with
 * one End or Error.
 */
#include "orvex/agent/mock_adapter.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace orvex::agent {
namespace {

using json = nlohmann::json;

// The text of the last "user" message of a chat request ("" if none). The
// content may be a string or a list of parts with "text".
std::string lastUserText(const json& body) {
  // Each later user message overwrites this, so the last one wins; one whose content is neither a
  // string nor a list leaves the earlier text in place.
  std::string text;
  if (!body.contains("messages") || !body["messages"].is_array()) return text;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content")) continue;
    const auto& c = m["content"];
    if (c.is_string()) {
      text = c.get<std::string>();
    } else if (c.is_array()) {
      // Drops an earlier message's text, so a list without text parts gives "". Parts "a" and "b"
      // give "a b".
      text.clear();
      for (const auto& part : c) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) {
          if (!text.empty()) text += " ";
          text += part["text"].get<std::string>();
        }
      }
    }
  }
  return text;
}

void jsonResponse(TunnelReporter& rep, int status, const json& body) {
  (void)rep.Start(status, {{"content-type", "application/json"}});
  (void)rep.Body(body.dump());
}

json usageJson(const orvex::Usage& u) {
  return {{"prompt_tokens", u.input_tokens()},
          {"completion_tokens", u.output_tokens()},
          {"total_tokens", u.input_tokens() + u.output_tokens()}};
}

}  // namespace

std::string PromptOf(const orvex::RunRequest& req) {
  const auto& f = req.input().fields();
  auto it = f.find("prompt");
  // A prompt of another kind, such as a number or null, counts as no prompt.
  if (it == f.end() || it->second.kind_case() != google::protobuf::Value::kStringValue) return "";
  return it->second.string_value();
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  // Extraction skips runs of white space, so "  a  b " gives "a" and "b", and blank text gives no
  // words. Moving w out is fine because the next extraction clears it first.
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

void MockAdapter::Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) {
  const std::string prompt = PromptOf(req);
  const auto words = SplitWords(prompt);
  // Due times are absolute, so time spent sending does not add to the pace: with a delay of 100 ms
  // the third word is due 300 ms after the start.
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i < words.size(); ++i) {
    next += spec_.wordDelay;
    if (spec_.wordDelay.count() > 0 && !ctx.SleepUntil(next)) {
      EndInterrupted(ctx, rep);
      return;
    }
    // With a zero delay the sleep above is skipped, and this check alone notices a cancel or the
    // deadline.
    if (ctx.cancel.Raised() || ctx.Expired()) {
      EndInterrupted(ctx, rep);
      return;
    }
    // The last word gets no trailing space, so the joined deltas equal the words with single
    // spaces between them.
    rep.Delta(i + 1 < words.size() ? words[i] + " " : words[i]);
  }
  orvex::Usage usage;
  usage.set_input_tokens(static_cast<int32_t>(words.size()));
  usage.set_output_tokens(static_cast<int32_t>(words.size()));
  CountUsage(usage);
  rep.Complete(usage);
}

void MockAdapter::Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) {
  std::string path = req.path();
  // The query is cut off before routing: "/v1/models?x=1" is matched as "/v1/models".
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (path.ends_with("/chat/completions")) {
    if (req.method() != "POST") {
      jsonResponse(rep, 405, {{"error", {{"message", "method not allowed"}, {"type", "invalid_request_error"}}}});
      rep.End();
      return;
    }
    chatCompletions(req, rep, ctx);
    return;
  }
  if (path.ends_with("/models")) {
    const std::string model = spec_.target.empty() ? "mock" : spec_.target;
    jsonResponse(rep, 200,
                 {{"object", "list"}, {"data", json::array({{{"id", model}, {"object", "model"}, {"owned_by", "mock"}}})}});
    rep.End();
    return;
  }
  jsonResponse(rep, 404, {{"error", {{"message", "unknown path " + path}, {"type", "invalid_request_error"}}}});
  rep.End();
}

void MockAdapter::chatCompletions(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep,
                                  const WorkContext& ctx) {
  // With exceptions off, malformed JSON comes back as a discarded value, which the next check
  // turns into a 400.
  json body = json::parse(req.body(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    jsonResponse(rep, 400, {{"error", {{"message", "request body is not a JSON object"}, {"type", "invalid_request_error"}}}});
    rep.End();
    return;
  }
  const std::string model = body.value("model", spec_.target.empty() ? std::string("mock") : spec_.target);
  // The body's own "stream" wins; the flag of the tunnel request counts only when the body has
  // none.
  const bool stream = body.value("stream", req.stream());
  const auto words = SplitWords(lastUserText(body));
  orvex::Usage usage;
  usage.set_input_tokens(static_cast<int32_t>(words.size()));
  usage.set_output_tokens(static_cast<int32_t>(words.size()));
  const std::string id = "chatcmpl-" + req.run_id();
  const int64_t created = NowUnixNanos() / 1000000000;

  if (!stream) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    json out = {{"id", id},
                {"object", "chat.completion"},
                {"created", created},
                {"model", model},
                {"choices", json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", text}}},
                                          {"finish_reason", "stop"}}})},
                {"usage", usageJson(usage)}};
    jsonResponse(rep, 200, out);
    (void)rep.Usage(usage);
    CountUsage(usage);
    rep.End();
    return;
  }

  (void)rep.Start(200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}});
  // Builds one server-sent event, which the blank line at its end terminates. finish is null in
  // each chunk but the last, which is built separately below because it also carries the usage.
  auto chunk = [&](const json& delta, const json& finish) {
    json c = {{"id", id},
              {"object", "chat.completion.chunk"},
              {"created", created},
              {"model", model},
              {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + c.dump() + "\n\n";
  };
  (void)rep.Body(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i < words.size(); ++i) {
    next += spec_.wordDelay;
    if ((spec_.wordDelay.count() > 0 && !ctx.SleepUntil(next)) || ctx.cancel.Raised() || ctx.Expired()) {
      // The 200 status has already been sent, so a cancel or timeout can only be told as an Error,
      // and it takes the place of End.
      rep.Error(ctx.cancel.Raised() ? "tunnel cancelled" : ctx.timeoutText);
      return;
    }
    (void)rep.Body(chunk({{"content", i + 1 < words.size() ? words[i] + " " : words[i]}}, nullptr));
  }
  json last = {{"id", id},
               {"object", "chat.completion.chunk"},
               {"created", created},
               {"model", model},
               {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})},
               {"usage", usageJson(usage)}};
  (void)rep.Body("data: " + last.dump() + "\n\ndata: [DONE]\n\n");
  (void)rep.Usage(usage);
  CountUsage(usage);
  rep.End();
}

}  // namespace orvex::agent
