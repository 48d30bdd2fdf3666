#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "orvex/options.pb.h"

// Redaction of secrets wherever configuration is shown or logged. The fields
// that hold secrets are marked once, in the wire schema, with the field
// option `secret` (a SecretKind): node tokens, header values, CLI
// environment values, the user information and secret query values of
// endpoint URLs. Every view
// (the HTTP API and the status page it feeds, orvex-edge --check, log lines)
// goes through Redacted/RedactSecrets, so a newly marked field is redacted
// everywhere at once. Pure functions, safe from any thread.
namespace orvex::config {

// What a redacted secret reads as.
inline constexpr std::string_view kRedacted = "<redacted>";

// One value of the given kind, redacted: "<redacted>" for a whole value,
// "NAME=<redacted>" for an environment entry, the URL with "<redacted>" in
// place of its user information and of its secret query values (RedactURL).
// An empty value, a URL without either and an entry with an empty value are
// returned as they are.
std::string RedactValue(orvex::SecretKind kind, std::string_view value);

// The URL with its user information and the values of its secret query
// parameters replaced by "<redacted>"
// ("http://<redacted>@host:8000/v1?api_key=<redacted>&model=m"); anything
// else unchanged. Secret parameters are those named key, apikey, token, auth,
// secret, client_secret, password, passwd, signature or sig, or ending in
// _key, _token, _secret or _password (any letter case, "-" for "_"); an
// empty value and the fragment are left as they are.
std::string RedactURL(std::string_view url);

// Redacts, in place, every field marked `secret` in the message and in every
// message it holds (lists and map values included).
void RedactSecrets(google::protobuf::Message* message);

// A redacted copy of a message: the one function every view calls.
template <class M>
M Redacted(const M& message) {
  M copy = message;
  RedactSecrets(&copy);
  return copy;
}

}  // namespace orvex::config
