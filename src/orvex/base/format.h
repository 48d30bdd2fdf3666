#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvex::base {

// Quote renders s as a double-quoted string literal the way Go's %q does:
// \" and \\ escaped, \a \b \f \n \r \t \v by name, other control characters
// and invalid UTF-8 bytes as \xHH, non-printable code points as \uHHHH or
// \UHHHHHHHH, printable UTF-8 kept as it is. Error texts quote references
// with it ("node %q not found").
std::string Quote(std::string_view s);

// FormatDuration prints a duration compactly, as Go's Duration.String does:
// "0s", "150ms", "1.5µs", "5s", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The wall-clock time in nanoseconds since the Unix epoch (identifiers such as
// "manual-%d" and event timestamps use it).
int64_t UnixNanos();

}  // namespace orvex::base
