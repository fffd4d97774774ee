// Fuzz target: arbitrary Account records through EncodeAccount.
//
// Input: one byte of switches (enable, tip_data present), id, remain_time
// and coffee as 8 raw bytes each, then name, guid, tip_text, tip_data and
// tip_format, each a length byte and that many bytes, then wechat (the rest).
//
// Invariants:
//   - a NaN or infinite coffee gives no bytes and the documented error text;
//   - otherwise the bytes are valid JSON by a strict reader: one object with
//     exactly the ten members in order;
//   - each string decodes to its field with every byte that does not begin
//     a valid UTF-8 sequence replaced by U+FFFD;
//   - tip_data decodes from base64 to the field's bytes (or is null);
//   - coffee reads back to the same double, bit for bit, and uses exponent
//     form exactly outside [1e-6, 1e21); id and remain_time read back;
//   - no raw '<', '>', '&', U+2028 or U+2029 in the output.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/account.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_check.h"

namespace {

std::string lengthPrefixed(fuzz::Input& in) {
  const size_t size = in.Byte();
  std::string bytes;
  for (size_t i = 0; i < size && !in.empty(); ++i) bytes.push_back(static_cast<char>(in.Byte()));
  return bytes;
}

uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

void checkString(const fuzz::JsonValue& value, const std::string& field, const char* name) {
  FUZZ_CHECK(value.kind == fuzz::JsonValue::Kind::kString, name);
  const std::string want = fuzz::ReplaceInvalidUtf8(field);
  FUZZ_CHECK(value.text == want, std::string(name) + ": decoded " + fuzz::Printable(value.text) +
                                     ", want " + fuzz::Printable(want));
}

void checkInteger(const fuzz::JsonValue& value, int64_t field, const char* name) {
  FUZZ_CHECK(value.kind == fuzz::JsonValue::Kind::kNumber, name);
  FUZZ_CHECK(value.text == std::to_string(field), std::string(name) + ": " + value.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  database::Account account;
  const uint8_t switches = in.Byte();
  account.Enable = (switches & 1) != 0;
  const bool has_tip = (switches & 2) != 0;
  account.ID = static_cast<int64_t>(in.U64());
  account.Remain_time = static_cast<int64_t>(in.U64());
  account.Coffee = in.Double();
  account.Name = lengthPrefixed(in);
  account.Guid = lengthPrefixed(in);
  account.Tip_text = lengthPrefixed(in);
  std::string tip = lengthPrefixed(in);
  if (has_tip) account.Tip_data = tip;
  account.Tip_format = lengthPrefixed(in);
  account.Wechat = std::string(in.Rest());

  const database::EncodedAccount encoded = database::EncodeAccount(account);
  if (!std::isfinite(account.Coffee)) {
    const char* name =
        std::isnan(account.Coffee) ? "NaN" : (account.Coffee > 0 ? "+Inf" : "-Inf");
    FUZZ_CHECK(encoded.bytes.empty(), encoded.bytes);
    FUZZ_CHECK(encoded.error == std::string("json: unsupported value: ") + name, encoded.error);
    return 0;
  }
  FUZZ_CHECK(encoded.error.empty(), encoded.error);
  const std::string& bytes = encoded.bytes;

  for (const char c : bytes) FUZZ_CHECK(c != '<' && c != '>' && c != '&', fuzz::Printable(bytes));
  FUZZ_CHECK(bytes.find("\xE2\x80\xA8") == std::string::npos &&
                 bytes.find("\xE2\x80\xA9") == std::string::npos,
             fuzz::Printable(bytes));

  std::string error;
  const std::optional<fuzz::JsonValue> parsed = fuzz::JsonReader::Parse(bytes, &error);
  FUZZ_CHECK(parsed.has_value(), error + " in " + fuzz::Printable(bytes));
  FUZZ_CHECK(parsed->kind == fuzz::JsonValue::Kind::kObject, fuzz::Printable(bytes));
  static const char* const kNames[] = {"id",         "name",   "guid",     "enable",
                                       "tip_text",   "tip_data", "tip_format", "coffee",
                                       "wechat",     "remain_time"};
  const auto& names = parsed->names;
  const auto& members = parsed->values;
  FUZZ_CHECK(names.size() == 10, fuzz::Printable(bytes));
  for (size_t i = 0; i < 10; ++i) FUZZ_CHECK(names[i] == kNames[i], names[i]);

  checkInteger(members[0], account.ID, "id");
  checkString(members[1], account.Name, "name");
  checkString(members[2], account.Guid, "guid");
  FUZZ_CHECK(members[3].kind == fuzz::JsonValue::Kind::kBool &&
                 members[3].boolean == account.Enable,
             "enable");
  checkString(members[4], account.Tip_text, "tip_text");
  const fuzz::JsonValue& tip_data = members[5];
  if (has_tip) {
    FUZZ_CHECK(tip_data.kind == fuzz::JsonValue::Kind::kString, "tip_data");
    const std::optional<std::string> decoded = fuzz::DecodeBase64(tip_data.text);
    FUZZ_CHECK(decoded.has_value(), "tip_data is not base64: " + tip_data.text);
    FUZZ_CHECK(*decoded == tip, "tip_data decodes to " + fuzz::Printable(*decoded));
  } else {
    FUZZ_CHECK(tip_data.kind == fuzz::JsonValue::Kind::kNull, "tip_data");
  }
  checkString(members[6], account.Tip_format, "tip_format");

  const fuzz::JsonValue& coffee = members[7];
  FUZZ_CHECK(coffee.kind == fuzz::JsonValue::Kind::kNumber, "coffee");
  const double read_back = std::strtod(coffee.text.c_str(), nullptr);
  FUZZ_CHECK(bitsOf(read_back) == bitsOf(account.Coffee),
             "coffee " + coffee.text + " does not read back to the same double");
  const double magnitude = std::fabs(account.Coffee);
  const bool exponent_form = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  FUZZ_CHECK((coffee.text.find('e') != std::string::npos) == exponent_form, coffee.text);

  checkString(members[8], account.Wechat, "wechat");
  checkInteger(members[9], account.Remain_time, "remain_time");
  return 0;
}
