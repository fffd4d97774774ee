// Pieces of exact JSON output. Each appends to `out` and never fails.
#pragma once

#include <string>
#include <string_view>

namespace util {

// A double-quoted JSON string built byte by byte: 0x20-0x7F pass unchanged
// except '"' and '\\' (short escapes) and '<', '>', '&' (\u003c, \u003e,
// \u0026); \b \t \n \f \r are short escapes; other bytes below 0x20 become
// \u00xx (lowercase hex). From 0x80 up, valid UTF-8 sequences are copied,
// except U+2028 and U+2029 which become \u2028 and \u2029; every byte that
// does not start a valid sequence becomes \ufffd on its own.
void AppendJsonString(std::string& out, std::string_view bytes);

// The bytes as a double-quoted standard base64 string (RFC 4648 alphabet,
// "=" padding, no line breaks). Empty bytes give "".
void AppendJsonBase64(std::string& out, std::string_view bytes);

}  // namespace util
