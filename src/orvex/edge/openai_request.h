#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex/base/error.h"
#include "orvex/base/result.h"
#include "orvex/config/config.h"

// The checks and edits the edge applies to the body of an OpenAI-style
// request (`POST /v1/chat/completions`, `/v1/completions`) and of a run
// submission (`POST /v1/runs`) before it is dispatched: bounded parsing,
// field validation, the catalog's token limits, the fields a run provider
// cannot honour, and the byte-preserving rewrite of the body a tunnel relays.
//
// Every function here is pure: no I/O, no shared state, safe to call from any
// thread. Errors are returned as values whose texts are answered to the
// client as 400 invalid_request_error.
namespace orvex::edge {

// The deepest nesting of arrays and objects a request body may have (the
// top-level object counts as level 1). Copying, dumping and converting a
// parsed value recurse once per level, so this bound is what keeps a hostile
// body from exhausting the stack.
inline constexpr int kDefaultMaxJSONDepth = 64;

// The sentinel every "the body nests deeper than N levels" error wraps, so the
// HTTP layer can count depth refusals apart from other bad bodies:
// base::Is(err, ErrBodyTooDeep).
inline const base::Error ErrBodyTooDeep{"the body nests too deeply"};

// ParseRequestJSON parses a request body. Before any value is built, a
// linear scan that skips the contents of strings measures the nesting; a body
// deeper than maxDepth (kDefaultMaxJSONDepth when maxDepth <= 0) is refused
// with "the body nests deeper than N levels" (wrapping ErrBodyTooDeep). Text
// that is not JSON gives "the body is not valid JSON: <parser's reason>".
// Any JSON value is returned; callers check that it is an object.
base::Result<nlohmann::json> ParseRequestJSON(std::string_view body, int maxDepth = kDefaultMaxJSONDepth);

// The output token limit a request runs with, after the catalog's limits.
struct TokenLimit {
  // The limit in force; 0 when the request states none and the catalog has
  // no default (the model server's own default applies).
  int64_t value = 0;
  // The top-level fields the relayed body must carry `value` in; empty when
  // the body already says what it should.
  std::vector<std::string> setFields;
};

// ApplyTokenLimits works out the output token limit of a completion request
// for catalog model `entry`. The request's limit is `max_tokens` or
// `max_completion_tokens` (null counts as absent; both may be given only with
// the same value). Then:
//   - none given: `default_max_tokens` (at least `min_max_tokens`) is set as
//     `max_tokens`; without a default nothing is set;
//   - a limit below `min_max_tokens` is raised to it, in the field(s) given;
//   - a limit above `context_window_tokens` is refused.
// Catalog values of 0 or less are unset. Errors:
//   "max_tokens must be a positive integer" (also max_completion_tokens),
//   "max_tokens and max_completion_tokens differ (A and B)",
//   "max_tokens 40000 exceeds the context window of model \"m\" (32768 tokens)".
base::Result<TokenLimit> ApplyTokenLimits(const nlohmann::json& body, const config::ModelCatalogEntry& entry);

// What RewriteRequestBody changes in a body relayed to a model server.
struct BodyEdits {
  std::optional<std::string> model;  // the provider's name for the model
  TokenLimit tokens;                 // from ApplyTokenLimits: setFields get value
};

// RewriteRequestBody returns the client's body `raw` (text ParseRequestJSON
// accepted as an object) with the top-level `model` replaced by edits.model
// and each of edits.tokens.setFields set to edits.tokens.value. A field that
// is absent is appended as the object's last member. Every other byte (key
// order, number spellings, white space, escapes, nested values) is kept as
// sent. A top-level key written more than once keeps only its last
// occurrence, the one the parsed view (and so every check) reads: the relayed
// body then means the same to any reader. Text that is not a JSON object gives
// "the body is not a JSON object" or "the body is not valid JSON: <reason> at
// byte N".
base::Result<std::string> RewriteRequestBody(std::string_view raw, const BodyEdits& edits);

// ValidateCompletionRequest checks the types of the fields both paths read,
// in this order, answering the first fault (null counts as absent for an
// optional field):
//   "the body must be a JSON object"
//   "model is required"                      (absent, not a string, or empty)
//   chat: "messages must be a list" (an empty list passes),
//         "messages[i] must be an object", "messages[i].role must be a string",
//         "messages[i].content must be a string, a list of parts or null",
//         "messages[i].content[j] must be an object with a string type"
//   completions: "prompt is required",
//         "prompt must be a string, a list of strings, or token ids",
//         "prompt must not be an empty list"
//   "stream must be true or false"
//   "stream_options must be an object", "stream_options is only allowed when stream is true"
//   "F must be a positive integer"   for max_tokens, max_completion_tokens, n, best_of
//   "F must be a number"             for temperature, top_p, presence_penalty, frequency_penalty
//   "seed must be an integer"
//   "stop must be a string or a list of strings"
//   "user must be a string"
//   "F must be a list"               for tools, functions
//   "F must be a string or an object" for tool_choice, function_call
//   "response_format must be an object with a string type"
//   "logit_bias must be an object"
//   chat: "logprobs must be true or false"; completions: "logprobs must be a non-negative integer"
//   "top_logprobs must be a non-negative integer"
//   "echo must be true or false", "suffix must be a string"
//   "modalities must be a list of strings"
base::Status ValidateCompletionRequest(const nlohmann::json& body, bool chat);

// CheckRunPathFields refuses the fields a run provider (cli, ollama and mock
// adapters: one prompt in, one text out) cannot honour, naming the field and
// providerKind, e.g. "n greater than 1 is not supported by run providers
// (kind cli)". Refused: n or best_of above 1; non-empty tools or functions;
// tool_choice or function_call other than "none"/"auto"; logprobs (true or a
// number), top_logprobs above 0; a response_format type other than "text";
// echo; a non-empty suffix; logit_bias entries; audio output or modalities
// other than "text"; a prompt list of more than one entry or of token ids;
// message content parts other than text. Sampling fields (temperature, top_p,
// stop, seed, penalties, max_tokens) pass: they travel in the run's input and
// an adapter applies those it can. Expects a body ValidateCompletionRequest
// accepted.
// Each refusal wraps ErrRunPathUnsupported, so that the reply names the
// request as the fault (400), not the provider.
base::Status CheckRunPathFields(const nlohmann::json& body, const std::string& providerKind, bool chat);
inline const base::Error ErrRunPathUnsupported{"not supported by run providers"};

}  // namespace orvex::edge
