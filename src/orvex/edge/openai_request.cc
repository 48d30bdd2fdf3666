/*
 * Parses, checks and edits the JSON bodies of completion requests. ParseRequestJSON comes first:
 * it builds the view that the checks and ApplyTokenLimits read, and the scanner behind
 * RewriteRequestBody leaves full syntax checking to it. ApplyTokenLimits decides which limit
 * fields to set, and RewriteRequestBody splices such edits into the raw text instead of dumping
 * the parsed view, so key order, number spelling and spacing survive. ValidateCompletionRequest
 * judges the shape of a request, while CheckRunPathFields refuses features that run providers do
 * not support. No mutable state is shared between calls.
 */
#include "orvex/edge/openai_request.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "orvex/base/format.h"

namespace orvex::edge {

namespace {

using json = nlohmann::json;

// The three bytes of a UTF-8 byte order mark, which the JSON parser skips.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The parser's reason without its "[json.exception.parse_error.101] " tag.
std::string parserReason(const json::exception& e) {
  // The view points into the exception's own text, so the result is copied into a string; a text
  // without the tag comes back whole.
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

base::Error invalidJSON(std::string_view reason) {
  return base::Error(fmt::format("the body is not valid JSON: {}", reason));
}

// Present and not null: the test for an optional field.
bool given(const json& body, const char* key) {
  // On anything but an object find returns end(), so a list or a number counts as not giving the
  // field instead of throwing.
  auto it = body.find(key);
  return it != body.end() && !it->is_null();
}

bool isPositiveInteger(const json& v) {
  // The parser stores integers without a minus sign as unsigned. The upper bound keeps a later
  // get<int64_t>() from wrapping: 9223372036854775807 passes, 9223372036854775808 does not.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  // A float is not an integer here even when it is whole, so 1.0 is refused.
  return v.is_number_integer() && v.get<int64_t>() > 0;
}

bool isNonNegativeInteger(const json& v) {
  // Unlike isPositiveInteger this sets no upper bound, so a value that passes need not fit
  // int64_t.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// An empty array passes, here and in isTokenList, because no element fails the test; a caller that
// needs an entry must check for one.
bool isStringList(const json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

bool isTokenList(const json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_number_integer()) return false;
  }
  return true;
}

// A completions prompt: a string, a list of strings, a list of token ids, or
// a list of token-id lists.
bool isPrompt(const json& v) {
  if (v.is_string() || isStringList(v) || isTokenList(v)) return true;
  if (!v.is_array()) return false;
  // Reached by arrays that are neither all strings nor all integers. [[1,2],[3]] passes; ["a",1]
  // and [1,[2]] fail because a bare element is no list.
  for (const auto& e : v) {
    if (!isTokenList(e)) return false;
  }
  return true;
}

base::Status fieldError(const std::string& message) { return base::Error(message); }

// One member of the top-level object, by its byte offsets in the body.
struct member {
  // Offsets count from the start of the raw text. For {"n": 5} they are start 1, valueStart 6 and
  // valueEnd 7.
  size_t start = 0;       // the key's opening quote
  size_t valueStart = 0;  // the value's first byte
  size_t valueEnd = 0;    // one past the value's last byte
  std::string key;        // decoded, as the parsed view reads it
};

// Finds the members of a body's top-level object without building any value:
// strings are skipped by their quotes and escapes, nested values by counting
// brackets. It relies on the text having been parsed once already and checks
// only what it needs to find the spans. One scanner per call, never shared
// between threads.
class topLevelScanner {
 public:
  explicit topLevelScanner(std::string_view s) : s_(s) {}

  // Fills members and open, the offset of the object's "{".
  base::Status scan(std::vector<member>& members, size_t& open) {
    // The mark is stepped over, not cut off, so offsets still fit the raw text and the rewrite
    // copies the mark along.
    if (s_.starts_with(kBOM)) pos_ = kBOM.size();
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '{') return base::Error("the body is not a JSON object");
    open = pos_++;
    skipSpace();
    // The empty object is handled apart because the loop demands a member name on each pass, which
    // is also why {"a":1,} fails.
    if (peek() == '}') {
      ++pos_;
      return trailing();
    }
    while (true) {
      skipSpace();
      member m;
      m.start = pos_;
      if (peek() != '"') return fail("expected a member name");
      if (auto st = skipString(); !st.ok()) return st;
      auto key = decodeKey(std::string_view(s_).substr(m.start, pos_ - m.start));
      if (!key.ok()) return key.error();
      m.key = std::move(*key);
      skipSpace();
      if (peek() != ':') return fail("expected ':'");
      ++pos_;
      skipSpace();
      m.valueStart = pos_;
      if (auto st = skipValue(); !st.ok()) return st;
      // Taken before the following space is skipped, so whitespace between a value and its comma
      // belongs to the separator.
      m.valueEnd = pos_;
      members.push_back(std::move(m));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return trailing();
      }
      return fail("expected ',' or '}'");
    }
  }

 private:
  // Past the end this gives a NUL, which matches none of the characters the callers look for, so
  // truncated text falls into their error returns.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  base::Status fail(std::string_view what) const {
    return invalidJSON(fmt::format("{} at byte {}", what, pos_));
  }

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool endsScalar(char c) { return isSpace(c) || c == ',' || c == '}' || c == ']'; }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  base::Status trailing() {
    skipSpace();
    if (pos_ != s_.size()) return fail("unexpected text after the object");
    return base::OkStatus();
  }

  // At an opening quote: moves past the closing one.
  base::Status skipString() {
    for (++pos_; pos_ < s_.size(); ++pos_) {
      if (s_[pos_] == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string. A
        // backslash as the very last byte leaves pos_ beyond size(), which the < tests tolerate.
        ++pos_;
      } else if (s_[pos_] == '"') {
        ++pos_;
        return base::OkStatus();
      }
    }
    return fail("unterminated string");
  }

  base::Status skipValue() {
    const char c = peek();
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      // The loop counts the opening bracket itself, and does not match bracket kinds against each
      // other. For [{"a":"]"}] depth runs 1, 2, 1, 0, because the bracket inside the string is
      // skipped with it.
      int depth = 0;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        if (d == '"') {
          if (auto st = skipString(); !st.ok()) return st;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return base::OkStatus();
        }
      }
      return fail("unterminated value");
    }
    // A number, true, false or null runs to the next space, comma or closing bracket, its spelling
    // unchecked. An empty run, as in {"a":}, is an error.
    const size_t from = pos_;
    while (pos_ < s_.size() && !endsScalar(s_[pos_])) ++pos_;
    if (pos_ == from) return fail("expected a value");
    return base::OkStatus();
  }

  // A member name, quotes included, as the parser decodes it.
  static base::Result<std::string> decodeKey(std::string_view quoted) {
    // Without a backslash the bytes between the quotes already are the key, so only escaped names
    // go through the parser.
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    try {
      json k = json::parse(quoted);
      if (k.is_string()) return k.get<std::string>();
    } catch (const json::exception& e) {
      return invalidJSON(parserReason(e));
    }
    return invalidJSON("a member name is not a string");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string unsupported(const std::string& what, const std::string& kind) {
  return fmt::format("{} is not supported by run providers (kind {})", what, kind);
}

// True for a tool_choice or function_call that asks for no particular tool.
bool noForcedTool(const json& v) { return v.is_null() || v == "none" || v == "auto"; }

// The run-path refusal for a forced tool choice, or "".
std::string forcedTool(const json& body, const char* key, const std::string& kind) {
  auto it = body.find(key);
  if (it == body.end() || noForcedTool(*it)) return "";
  // A string such as "required" is quoted in the message; any other value is reported without its
  // contents.
  if (it->is_string()) return unsupported(fmt::format("{} {}", key, base::Quote(it->get<std::string>())), kind);
  return unsupported(fmt::format("{} naming a function", key), kind);
}

// The string value of obj[key], or "" when obj is no object or the value no string.
std::string stringField(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool nonEmpty(const json& body, const char* key) {
  auto it = body.find(key);
  // In nlohmann::json, empty() is true for arrays and objects without elements but false for any
  // string, number or boolean, so even "" counts as non-empty here.
  return it != body.end() && !it->is_null() && !it->empty();
}

}  // namespace

base::Result<json> ParseRequestJSON(std::string_view body, int maxDepth) {
  // A limit of zero or less selects the default; it does not lift the limit.
  if (maxDepth <= 0) maxDepth = kDefaultMaxJSONDepth;
  // Nesting is measured on the text before the parser builds anything: the
  // parser itself is iterative, but copying or dumping what it builds is not.
  int depth = 0;
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      // Brackets inside a string are text, so the string is consumed whole, escapes included. An
      // unterminated one runs to the end and is left for the parser to report.
      case '"':
        while (p < end) {
          const char d = *p++;
          if (d == '\\') {
            if (p < end) ++p;
          } else if (d == '"') {
            break;
          }
        }
        break;
      case '{':
      case '[':
        // With maxDepth 2, [[1]] passes and the third bracket of [[[1]]] is refused. Wrapping
        // ErrBodyTooDeep sets this error apart from a syntax error.
        if (++depth > maxDepth) {
          return base::Error::Wrap(fmt::format("the body nests deeper than {} levels", maxDepth), ErrBodyTooDeep);
        }
        break;
      case '}':
      case ']':
        // A stray closing bracket must not drive the count below zero, or the nesting after it
        // would be under-counted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  try {
    // When a key occurs twice the parser keeps the last value; RewriteRequestBody has to keep the
    // same occurrence, or the checks would have read a different value.
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return invalidJSON(parserReason(e));
  }
}

base::Result<TokenLimit> ApplyTokenLimits(const json& body, const config::ModelCatalogEntry& entry) {
  std::vector<std::string> fields;
  int64_t requested = 0;
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    if (!given(body, key)) continue;
    const json& v = body.at(key);
    if (!isPositiveInteger(v)) return base::Error(fmt::format("{} must be a positive integer", key));
    const auto n = v.get<int64_t>();
    // fields is non-empty only on the second pass, when requested holds max_tokens. Equal values
    // are accepted and both names kept, so a raised limit is written to both.
    if (!fields.empty() && n != requested) {
      return base::Error(fmt::format("max_tokens and max_completion_tokens differ ({} and {})", requested, n));
    }
    requested = n;
    fields.emplace_back(key);
  }
  const int64_t minimum = std::max<int64_t>(entry.MinMaxTokens, 0);
  TokenLimit out;
  if (fields.empty()) {
    // No limit was asked for. Without a default the body stays as it is; otherwise max_tokens is
    // added, so a default of 100 with a minimum of 256 gives 256.
    if (entry.DefaultMaxTokens <= 0) return out;
    out.value = std::max(entry.DefaultMaxTokens, minimum);
    out.setFields = {"max_tokens"};
    return out;
  }
  // A context window of zero or less turns this check off, and a request for exactly the window
  // size passes.
  if (entry.ContextWindowTokens > 0 && requested > entry.ContextWindowTokens) {
    return base::Error(fmt::format("{} {} exceeds the context window of model {} ({} tokens)", fields.front(), requested,
                                   base::Quote(entry.ID), entry.ContextWindowTokens));
  }
  out.value = requested;
  // setFields is filled only when the number must change. With a minimum of 16, max_tokens 5
  // becomes 16, while 40 stands and needs no edit.
  if (requested < minimum) {
    out.value = minimum;
    out.setFields = std::move(fields);
  }
  return out;
}

base::Result<std::string> RewriteRequestBody(std::string_view raw, const BodyEdits& edits) {
  std::vector<member> members;
  size_t open = 0;
  if (auto st = topLevelScanner(raw).scan(members, open); !st.ok()) return st.error();

  // The new value text of each edited key, in the order missing ones are appended.
  std::vector<std::pair<std::string, std::string>> values;
  if (edits.model) {
    // The replace handler turns invalid UTF-8 in the name into U+FFFD, where the default handler
    // would throw.
    values.emplace_back("model", json(*edits.model).dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (edits.tokens.value > 0) {
    for (const auto& f : edits.tokens.setFields) values.emplace_back(f, std::to_string(edits.tokens.value));
  }
  auto valueFor = [&values](const std::string& key) -> const std::string* {
    for (const auto& [k, v] : values) {
      if (k == key) return &v;
    }
    return nullptr;
  };

  // The last occurrence of each key is the one kept.
  std::map<std::string_view, size_t> last;
  // Later indexes overwrite earlier ones. The map's keys are views into members, so that vector
  // must not change from here on.
  for (size_t i = 0; i < members.size(); ++i) last[members[i].key] = i;

  std::string out;
  out.reserve(raw.size() + 64);
  out.append(raw.substr(0, members.empty() ? open + 1 : members.front().start));
  // With model set to "y", {"a":1,"model":"x","a":2} becomes {"model":"y","a":2}: the first a goes
  // with its comma and the others keep their order.
  for (size_t i = 0; i < members.size(); ++i) {
    const member& m = members[i];
    // An earlier duplicate goes with the separator after it; a later member
    // with the same key always follows, so the commas stay balanced.
    if (last[m.key] != i) continue;
    out.append(raw.substr(m.start, m.valueStart - m.start));
    if (const std::string* v = valueFor(m.key)) {
      out.append(*v);
    } else {
      out.append(raw.substr(m.valueStart, m.valueEnd - m.valueStart));
    }
    if (i + 1 < members.size()) out.append(raw.substr(m.valueEnd, members[i + 1].start - m.valueEnd));
  }
  // An appended member needs a comma before it unless the object was empty. Adding max_tokens 5 to
  // {"a":1 } gives {"a":1,"max_tokens":5 }, since the text after the last value is copied last.
  bool first = members.empty();
  for (const auto& [k, v] : values) {
    if (last.contains(k)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(json(k).dump(-1, ' ', false, json::error_handler_t::replace));
    out.push_back(':');
    out.append(v);
  }
  const size_t restFrom = members.empty() ? open + 1 : members.back().valueEnd;
  out.append(raw.substr(restFrom));
  return out;
}

base::Status ValidateCompletionRequest(const json& body, bool chat) {
  if (!body.is_object()) return fieldError("the body must be a JSON object");
  // given has to come first because the const operator[] requires the key to exist; the lookups
  // below test for their key first for the same reason.
  if (!given(body, "model") || !body["model"].is_string() || body["model"].get_ref<const std::string&>().empty()) {
    return fieldError("model is required");
  }
  if (chat) {
    if (!given(body, "messages") || !body["messages"].is_array()) return fieldError("messages must be a list");
    const json& messages = body["messages"];
    // An empty list is relayed: the model server answers it as it does.
    for (size_t i = 0; i < messages.size(); ++i) {
      const json& m = messages[i];
      if (!m.is_object()) return fieldError(fmt::format("messages[{}] must be an object", i));
      if (!given(m, "role") || !m["role"].is_string()) return fieldError(fmt::format("messages[{}].role must be a string", i));
      if (!given(m, "content")) continue;
      const json& c = m["content"];
      if (c.is_string()) continue;
      if (!c.is_array()) return fieldError(fmt::format("messages[{}].content must be a string, a list of parts or null", i));
      for (size_t j = 0; j < c.size(); ++j) {
        if (!c[j].is_object() || !c[j].contains("type") || !c[j]["type"].is_string()) {
          return fieldError(fmt::format("messages[{}].content[{}] must be an object with a string type", i, j));
        }
      }
    }
  } else {
    if (!given(body, "prompt")) return fieldError("prompt is required");
    const json& prompt = body["prompt"];
    if (!isPrompt(prompt)) return fieldError("prompt must be a string, a list of strings, or token ids");
    // isPrompt accepts [], so emptiness is refused here; [[]] has one entry and passes.
    if (prompt.is_array() && prompt.empty()) return fieldError("prompt must not be an empty list");
  }
  if (given(body, "stream") && !body["stream"].is_boolean()) return fieldError("stream must be true or false");
  if (given(body, "stream_options")) {
    if (!body["stream_options"].is_object()) return fieldError("stream_options must be an object");
    // stream is known to be a boolean by now, so get<bool>() cannot throw.
    if (!given(body, "stream") || !body["stream"].get<bool>()) {
      return fieldError("stream_options is only allowed when stream is true");
    }
  }
  // A null counts as not given in this and the following checks, so it passes whatever type the
  // field should have.
  for (const char* key : {"max_tokens", "max_completion_tokens", "n", "best_of"}) {
    if (given(body, key) && !isPositiveInteger(body[key])) {
      return fieldError(fmt::format("{} must be a positive integer", key));
    }
  }
  for (const char* key : {"temperature", "top_p", "presence_penalty", "frequency_penalty"}) {
    if (given(body, key) && !body[key].is_number()) return fieldError(fmt::format("{} must be a number", key));
  }
  if (given(body, "seed") && !body["seed"].is_number_integer()) return fieldError("seed must be an integer");
  if (given(body, "stop") && !body["stop"].is_string() && !isStringList(body["stop"])) {
    return fieldError("stop must be a string or a list of strings");
  }
  if (given(body, "user") && !body["user"].is_string()) return fieldError("user must be a string");
  for (const char* key : {"tools", "functions"}) {
    if (given(body, key) && !body[key].is_array()) return fieldError(fmt::format("{} must be a list", key));
  }
  for (const char* key : {"tool_choice", "function_call"}) {
    if (given(body, key) && !body[key].is_string() && !body[key].is_object()) {
      return fieldError(fmt::format("{} must be a string or an object", key));
    }
  }
  if (given(body, "response_format")) {
    const json& rf = body["response_format"];
    if (!rf.is_object() || !rf.contains("type") || !rf["type"].is_string()) {
      return fieldError("response_format must be an object with a string type");
    }
  }
  if (given(body, "logit_bias") && !body["logit_bias"].is_object()) return fieldError("logit_bias must be an object");
  if (given(body, "logprobs")) {
    // The field has two forms: a boolean for chat, and for completions a count that may be 0.
    if (chat && !body["logprobs"].is_boolean()) return fieldError("logprobs must be true or false");
    if (!chat && !isNonNegativeInteger(body["logprobs"])) return fieldError("logprobs must be a non-negative integer");
  }
  if (given(body, "top_logprobs") && !isNonNegativeInteger(body["top_logprobs"])) {
    return fieldError("top_logprobs must be a non-negative integer");
  }
  if (given(body, "echo") && !body["echo"].is_boolean()) return fieldError("echo must be true or false");
  if (given(body, "suffix") && !body["suffix"].is_string()) return fieldError("suffix must be a string");
  if (given(body, "modalities") && !isStringList(body["modalities"])) {
    return fieldError("modalities must be a list of strings");
  }
  return base::OkStatus();
}

base::Status CheckRunPathFields(const json& body, const std::string& kind, bool chat) {
  auto refuse = [&kind](const std::string& what) -> base::Status {
    return base::Error::Wrap(unsupported(what, kind), ErrRunPathUnsupported);
  };
  for (const char* key : {"n", "best_of"}) {
    // The number test guards the comparison: nlohmann::json orders values of different types by
    // type, so a string would compare greater than 1.
    if (given(body, key) && body[key].is_number() && body[key] > 1) {
      return refuse(fmt::format("{} greater than 1", key));
    }
  }
  for (const char* key : {"tools", "functions"}) {
    if (nonEmpty(body, key)) return refuse(key);
  }
  for (const char* key : {"tool_choice", "function_call"}) {
    // forcedTool returns a finished message, kind included, so it is wrapped directly; refuse
    // would add the ending a second time.
    if (auto msg = forcedTool(body, key, kind); !msg.empty()) return base::Error::Wrap(msg, ErrRunPathUnsupported);
  }
  // A number does not equal false here, so a completion's logprobs of 0 is refused too, whereas
  // top_logprobs of 0 passes.
  if (given(body, "logprobs") && body["logprobs"] != false) return refuse("logprobs");
  if (given(body, "top_logprobs") && body["top_logprobs"].is_number() && body["top_logprobs"] > 0) {
    return refuse("top_logprobs");
  }
  if (given(body, "response_format")) {
    // A missing or non-string type reads as "" and is refused like any type other than text.
    const std::string type = stringField(body["response_format"], "type");
    if (type != "text") return refuse(fmt::format("response_format of type {}", base::Quote(type)));
  }
  if (given(body, "echo") && body["echo"] == true) return refuse("echo");
  if (given(body, "suffix") && body["suffix"] != "") return refuse("suffix");
  if (nonEmpty(body, "logit_bias")) return refuse("logit_bias");
  if (given(body, "audio")) return refuse("audio");
  if (given(body, "modalities") && body["modalities"].is_array()) {
    for (const auto& m : body["modalities"]) {
      // An entry that is not a string also differs from "text"; it is shown in the message as
      // JSON.
      if (m != "text") return refuse(fmt::format("modalities {}", m.is_string() ? base::Quote(m.get<std::string>()) : m.dump()));
    }
  }
  if (!chat && given(body, "prompt")) {
    const json& prompt = body["prompt"];
    if (prompt.is_array()) {
      // One string in a list passes and ["a","b"] is refused for its size. An empty list counts as
      // a string list, so it is not refused here.
      if (!isStringList(prompt)) return refuse("prompt as token ids");
      if (prompt.size() > 1) return refuse("prompt with more than one entry");
    }
  }
  if (chat && given(body, "messages") && body["messages"].is_array()) {
    const json& messages = body["messages"];
    for (size_t i = 0; i < messages.size(); ++i) {
      const json& m = messages[i];
      // Malformed messages are passed over, their shape being ValidateCompletionRequest's concern;
      // string content has no parts to check.
      if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
      for (const auto& part : m["content"]) {
        const std::string type = stringField(part, "type");
        if (type != "text") return refuse(fmt::format("messages[{}].content part of type {}", i, base::Quote(type)));
      }
    }
  }
  return base::OkStatus();
}

}  // namespace orvex::edge
