// UTF-8 validation shared by the JSON writer and the command line's quoting.
#pragma once

#include <cstddef>

namespace util {

// Length (2-4) of the valid UTF-8 sequence at p[0], a byte >= 0x80, that
// fits in `available` bytes; 0 when p[0] starts no such sequence (a
// continuation byte, an invalid lead, an overlong form, an encoded
// surrogate, a code point above U+10FFFF, or a sequence cut short).
size_t Utf8SequenceLength(const unsigned char* p, size_t available);

}  // namespace util
