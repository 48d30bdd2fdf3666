#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "orvex/base/error.h"
#include "orvex/edge/http_server.h"

namespace orvex::dispatch {
struct RunDispatch;
}

// Small pieces every route uses to answer: JSON bodies, errors, protobuf
// messages as JSON, and the mapping of submission errors to statuses.
namespace orvex::edge {

void ReplyJSON(const std::shared_ptr<HttpExchange>& ex, const nlohmann::json& body, int status = 200,
               HeaderList headers = {});
void ReplyError(const std::shared_ptr<HttpExchange>& ex, int status, std::string_view message, std::string_view type,
                HeaderList headers = {});

// A message as JSON with the schema's field names and every field present,
// its secret fields redacted.
nlohmann::json ProtoJSON(const google::protobuf::Message& m);
// The dispatch record of a run or tunnel as JSON.
nlohmann::json DispatchJSON(const dispatch::RunDispatch& d);

// A submission error's HTTP status, error type and queue outcome label.
struct MappedError {
  int status;
  std::string type;
  std::string outcome;
};
MappedError MapSubmitError(const base::Error& err);

// A JSON text of any value, never throwing on invalid UTF-8 (replaced).
std::string DumpJSON(const nlohmann::json& j);

}  // namespace orvex::edge
