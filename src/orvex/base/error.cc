/*
 * Builds and searches chains of errors, where each wrap gets a fresh identity and holds its cause
 * one level down.
 */
#include "orvex/base/error.h"

namespace orvex::base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  // Copying cause shares its representation, so Is still matches the original through the chain.
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::make_unique<Error>(cause)}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

Error WrapPrefix(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += cause.Message();
  return Error::Wrap(std::move(msg), cause);
}

}  // namespace orvex::base
