// The wire request of a run: input conversion to google.protobuf.Struct and
// the RunRequest message.

#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "orvex/base/format.h"
#include "orvex/dispatch/run_types.h"
#include "orvex/dispatch/service.h"

namespace orvex::dispatch {
namespace {

// The deepest message nesting a standard protobuf parser accepts: a Struct
// nested deeper than this could be sent but not read by the node.
constexpr int kMaxMessageDepth = 100;

bool validUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + width > n) return false;
    for (size_t k = 1; k < width; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((width == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (width == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += width;
  }
  return true;
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Where a value sits inside the input, kept as a chain of stack frames and
// turned into text ("input[\"a\"][2]") only when an error names it.
struct valuePath {
  const valuePath* parent = nullptr;
  const std::string* key = nullptr;  // map key, or null for a list index
  size_t index = 0;

  std::string text() const {
    std::string out = parent ? parent->text() : std::string("input");
    if (!parent) return out;
    if (key) return out + "[" + base::Quote(*key) + "]";
    return out + fmt::format("[{}]", index);
  }
};

base::Error conversionError(const valuePath& path, const std::string& what) {
  return base::Error(fmt::format("{}: {}", path.text(), what));
}

base::Status toStruct(const nlohmann::json::object_t& in, google::protobuf::Struct* out, const valuePath& path,
                      int depth);

// Converts one JSON-like value into a protobuf Value at message depth `depth`.
base::Status toValue(const nlohmann::json& in, google::protobuf::Value* out, const valuePath& path, int depth) {
  using VT = nlohmann::json::value_t;
  const bool container = in.type() == VT::array || in.type() == VT::object;
  if (depth > kMaxMessageDepth || (container && depth + 1 > kMaxMessageDepth)) {
    return conversionError(path, fmt::format("value nested too deeply (a node reads at most {} levels)",
                                             kMaxMessageDepth));
  }
  switch (in.type()) {
    case VT::null:
      out->set_null_value(google::protobuf::NULL_VALUE);
      return {};
    case VT::boolean:
      out->set_bool_value(in.get<bool>());
      return {};
    case VT::number_integer:
      out->set_number_value(static_cast<double>(in.get<int64_t>()));
      return {};
    case VT::number_unsigned:
      out->set_number_value(static_cast<double>(in.get<uint64_t>()));
      return {};
    case VT::number_float: {
      const double v = in.get<double>();
      if (!std::isfinite(v)) return conversionError(path, "invalid number: " + formatNumber(v) + " is not finite");
      out->set_number_value(v);
      return {};
    }
    case VT::string: {
      const auto& s = in.get_ref<const std::string&>();
      if (!validUTF8(s)) return conversionError(path, "invalid UTF-8 in string: " + base::Quote(s));
      out->set_string_value(s);
      return {};
    }
    case VT::array: {
      auto* list = out->mutable_list_value();
      const auto& arr = in.get_ref<const nlohmann::json::array_t&>();
      list->mutable_values()->Reserve(static_cast<int>(arr.size()));
      for (size_t i = 0; i < arr.size(); ++i) {
        const valuePath child{&path, nullptr, i};
        auto st = toValue(arr[i], list->add_values(), child, depth + 2);
        if (!st.ok()) return st;
      }
      return {};
    }
    case VT::object:
      return toStruct(in.get_ref<const nlohmann::json::object_t&>(), out->mutable_struct_value(), path, depth + 1);
    case VT::binary:
      return conversionError(path, "invalid type: binary data");
    case VT::discarded:
      break;
  }
  return conversionError(path, "invalid type: discarded value");
}

// A Struct at message depth `depth`: its map entries sit one level deeper and
// their values two (the values check the depth).
base::Status toStruct(const nlohmann::json::object_t& in, google::protobuf::Struct* out, const valuePath& path,
                      int depth) {
  auto* fields = out->mutable_fields();
  for (const auto& [key, value] : in) {
    const valuePath child{&path, &key, 0};
    if (!validUTF8(key)) return conversionError(child, "invalid UTF-8 in key: " + base::Quote(key));
    auto st = toValue(value, &(*fields)[key], child, depth + 2);
    if (!st.ok()) return st;
  }
  return {};
}

// Converts run input to the Struct sent in a RunRequest (depth 1: the field of
// the request). Strings and keys must be valid UTF-8 and numbers finite, as
// protobuf requires; the error names the offending value's place.
base::Status inputToStruct(const RunInput& input, google::protobuf::Struct* out) {
  const valuePath root;
  return toStruct(input, out, root, 1);
}

}  // namespace

base::Result<BuiltRunRequest> Service::BuildRunRequest(const SubmitRunRequest& request) const {
  // The caller's input is read, never changed: the Struct is the copy, and a
  // prompt goes into it under "prompt" unless the input has that key already.
  BuiltRunRequest built;
  auto& msg = built.Request;
  auto* input = msg.mutable_input();
  if (request.Input) {
    if (auto st = inputToStruct(*request.Input, input); !st.ok()) return st.error();
  }
  if (!request.Prompt.empty() && !input->fields().contains("prompt")) {
    const std::string key = "prompt";
    if (!validUTF8(request.Prompt)) {
      const valuePath root;
      return conversionError(valuePath{&root, &key, 0}, "invalid UTF-8 in string: " + base::Quote(request.Prompt));
    }
    (*input->mutable_fields())[key].set_string_value(request.Prompt);
  }

  built.RunID = request.RunID.empty() ? NewRunID() : request.RunID;
  msg.set_run_id(built.RunID);
  msg.set_adapter(request.Adapter);
  msg.set_target(request.Target);
  msg.set_workspace(request.Workspace);
  msg.set_session_id(NormalizeSessionID(request.SessionID));
  msg.set_session_mode(orvex::RUN_SESSION_MODE_CREATE_IF_MISSING);
  msg.set_background(request.Background);
  msg.set_timeout_sec(wireTimeoutSec(request.TimeoutSec));
  if (request.Metadata) {
    auto* md = msg.mutable_metadata();
    for (const auto& [k, v] : *request.Metadata) (*md)[k] = v;
  }
  return built;
}

}  // namespace orvex::dispatch
