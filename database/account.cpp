// Writes an Account as JSON, member by member, into one preallocated string.

#include "database/account.h"

#include <charconv>
#include <cmath>

#include "util/float_text.h"
#include "util/json.h"

namespace database {
namespace {

void appendInteger(std::string& out, int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

// A guess at the encoded size, so that most records take one allocation:
// about 160 bytes for the keys, punctuation and numbers, the texts with an
// eighth more for escapes, and the tip in base64. A guess that falls short
// only makes the string grow.
size_t estimatedSize(const Account& a) {
  const size_t text = a.Name.size() + a.Guid.size() + a.Tip_text.size() +
                      a.Tip_format.size() + a.Wechat.size();
  const size_t tip = a.Tip_data ? (a.Tip_data->size() + 2) / 3 * 4 : 4;
  return 160 + text + text / 8 + tip;
}

}  // namespace

EncodedAccount EncodeAccount(const Account& a) {
  if (!std::isfinite(a.Coffee)) {
    const char* name = std::isnan(a.Coffee) ? "NaN" : (a.Coffee > 0 ? "+Inf" : "-Inf");
    return {{}, std::string("json: unsupported value: ") + name};
  }

  EncodedAccount result;
  std::string& out = result.bytes;
  out.reserve(estimatedSize(a));
  out.append("{\"id\":");
  appendInteger(out, a.ID);
  out.append(",\"name\":");
  util::AppendJsonString(out, a.Name);
  out.append(",\"guid\":");
  util::AppendJsonString(out, a.Guid);
  out.append(a.Enable ? ",\"enable\":true" : ",\"enable\":false");
  out.append(",\"tip_text\":");
  util::AppendJsonString(out, a.Tip_text);
  out.append(",\"tip_data\":");
  if (a.Tip_data) {
    util::AppendJsonBase64(out, *a.Tip_data);
  } else {
    out.append("null");
  }
  out.append(",\"tip_format\":");
  util::AppendJsonString(out, a.Tip_format);
  out.append(",\"coffee\":");
  char number[util::kFloatTextMaxSize];
  out.append(util::FormatJsonNumber(a.Coffee, number));
  out.append(",\"wechat\":");
  util::AppendJsonString(out, a.Wechat);
  out.append(",\"remain_time\":");
  appendInteger(out, a.Remain_time);
  out.push_back('}');
  return result;
}

}  // namespace database
