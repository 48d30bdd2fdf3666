#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex::base {

// An immutable error value: a message, an optional wrapped cause and an
// identity. Copies share one representation, so sentinels (ErrNotConnected,
// errQueueFull, ...) compare by identity: Is(err, sentinel) walks the chain of
// wrapped causes looking for that very error. Safe to share across threads.
class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // message is the full text (for "model group %q: %w" the caller formats the
  // cause's text into it); cause stays matchable through Is.
  static Error Wrap(std::string message, const Error& cause);

  const std::string& Message() const { return rep_->message; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }

  // True when both are the same error (same identity), not merely equal texts.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::unique_ptr<Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Is reports whether err, or any cause it wraps, is target (by identity).
bool Is(const Error& err, const Error& target);

// Errorf-style wrapping helper: Wrapf("transport error: ", cause) gives
// "transport error: " + cause.Message(), wrapping cause.
Error WrapPrefix(std::string_view prefix, const Error& cause);

// A programming error of the caller (conflicting listener registrations, a
// duplicate short name, a typed listener receiving another type). Raised,
// never returned.
class UsageError : public std::logic_error {
 public:
  explicit UsageError(const std::string& what) : std::logic_error(what) {}
};

}  // namespace orvex::base
