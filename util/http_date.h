// The HTTP Date header's fixed GMT form, "Mon, 02 Jan 2006 15:04:05 GMT".
#pragma once

#include <cstdint>
#include <string>

namespace util {

// The date text for `unix_seconds`, always 29 characters.
std::string HttpDate(int64_t unix_seconds);

}  // namespace util
