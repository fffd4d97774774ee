// Quoting a rejected command-line value for its error line.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Double-quoted text with backslash escapes, as the rejected value appears
// in the error line "invalid value <quoted> for flag -p: <reason>" (see
// ParsePortOption): printable characters stay, \a \b \f \n \r \t \v \\ \"
// are short escapes, other control bytes and invalid UTF-8 bytes become
// \xNN, other non-printable characters \uNNNN or \UNNNNNNNN (lowercase hex).
std::string QuoteValue(std::string_view text);

}  // namespace util
