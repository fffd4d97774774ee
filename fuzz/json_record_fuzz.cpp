// Fuzz target: arbitrary Account records through EncodeAccount.
//
// Input: one byte of switches (enable, tip_data present), id, remain_time
// and coffee as 8 raw bytes each, then name, guid, tip_text, tip_data and
// tip_format, each a length byte and that many bytes, then wechat (the rest).
//
// Invariants:
//   - a NaN or infinite coffee gives no bytes and the documented error text;
//   - otherwise Boost.JSON's strict parser reads the bytes as one object,
//     and the text has exactly the ten members, in order, each once;
//   - each string decodes to its field with every byte that does not begin
//     a valid UTF-8 sequence replaced by U+FFFD;
//   - tip_data decodes from base64 to the field's bytes (or is null);
//   - coffee reads back to the same double, bit for bit, and uses exponent
//     form exactly outside [1e-6, 1e21); id and remain_time read back;
//   - no raw '<', '>', '&', U+2028 or U+2029 in the output.

// Boost.JSON's compiled part, once in this program.
#include <boost/json/src.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "database/account.h"
#include "fuzz/base64_check.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_source.h"
#include "fuzz/utf8_check.h"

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

std::string_view view(const boost::json::string& text) { return {text.data(), text.size()}; }

void checkString(const boost::json::value& value, const std::string& field, const char* name) {
  FUZZ_CHECK(value.is_string(), name);
  const std::string want = fuzz::ReplaceInvalidUtf8(field);
  const std::string_view got = view(value.get_string());
  FUZZ_CHECK(got == want, std::string(name) + ": decoded " + fuzz::Printable(got) + ", want " +
                              fuzz::Printable(want));
}

// An integer member: Boost reads it as the same int64_t, and its text is the
// plain decimal form.
void checkInteger(const boost::json::value& value, const fuzz::JsonMemberSource& source,
                  int64_t field, const char* name) {
  FUZZ_CHECK(value.is_int64() && value.get_int64() == field, name);
  FUZZ_CHECK(source.number == std::to_string(field), std::string(name) + ": " + source.number);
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

  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(bytes, ec);
  FUZZ_CHECK(!ec, ec.message() + " in " + fuzz::Printable(bytes));
  FUZZ_CHECK(parsed.is_object(), fuzz::Printable(bytes));
  const boost::json::object& record = parsed.get_object();

  // The order and the count of the names as written, and the numbers' text:
  // what the parsed value does not keep.
  std::string error;
  const auto source = fuzz::ReadMemberSource(bytes, &error);
  FUZZ_CHECK(source.has_value(), error + " in " + fuzz::Printable(bytes));
  static const char* const kNames[] = {"id",         "name",   "guid",     "enable",
                                       "tip_text",   "tip_data", "tip_format", "coffee",
                                       "wechat",     "remain_time"};
  FUZZ_CHECK(source->size() == 10, fuzz::Printable(bytes));
  for (size_t i = 0; i < 10; ++i) FUZZ_CHECK((*source)[i].name == kNames[i], (*source)[i].name);

  checkInteger(record.at("id"), (*source)[0], account.ID, "id");
  checkString(record.at("name"), account.Name, "name");
  checkString(record.at("guid"), account.Guid, "guid");
  const boost::json::value& enable = record.at("enable");
  FUZZ_CHECK(enable.is_bool() && enable.get_bool() == account.Enable, "enable");
  checkString(record.at("tip_text"), account.Tip_text, "tip_text");
  const boost::json::value& tip_data = record.at("tip_data");
  if (has_tip) {
    FUZZ_CHECK(tip_data.is_string(), "tip_data");
    const std::string_view text = view(tip_data.get_string());
    const std::optional<std::string> decoded = fuzz::DecodeBase64(text);
    FUZZ_CHECK(decoded.has_value(), "tip_data is not base64: " + std::string(text));
    FUZZ_CHECK(*decoded == tip, "tip_data decodes to " + fuzz::Printable(*decoded));
  } else {
    FUZZ_CHECK(tip_data.is_null(), "tip_data");
  }
  checkString(record.at("tip_format"), account.Tip_format, "tip_format");

  // Boost reads the number; its exact text is checked here: it reads back
  // to the same double with strtod, bit for bit.
  FUZZ_CHECK(record.at("coffee").is_number(), "coffee");
  const std::string& coffee = (*source)[7].number;
  const double read_back = std::strtod(coffee.c_str(), nullptr);
  FUZZ_CHECK(bitsOf(read_back) == bitsOf(account.Coffee),
             "coffee " + coffee + " does not read back to the same double");
  const double magnitude = std::fabs(account.Coffee);
  const bool exponent_form = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  FUZZ_CHECK((coffee.find('e') != std::string::npos) == exponent_form, coffee);

  checkString(record.at("wechat"), account.Wechat, "wechat");
  checkInteger(record.at("remain_time"), (*source)[9], account.Remain_time, "remain_time");
  return 0;
}
