// The UTF-8 validation of utf8.h: one sequence at a time, strictly.

#include "util/utf8.h"

namespace util {

// Narrowing the range of the second byte for some leads is what rejects
// overlong forms (E0, F0), encoded surrogates (ED A0-BF) and code points
// above U+10FFFF (F4 90-BF).
size_t Utf8SequenceLength(const unsigned char* p, size_t available) {
  const unsigned char lead = p[0];
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  size_t length;
  if (lead < 0xC2) {
    return 0;  // a continuation byte, or the overlong lead C0/C1
  } else if (lead <= 0xDF) {
    length = 2;
  } else if (lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (p[1] < second_min || p[1] > second_max) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace util
