// The account reply record and its exact JSON form.
//
// An Account is built per lookup, encoded once and dropped. The JSON form is
// one object with the members in field order, no whitespace, every member
// always present:
//   {"id":..,"name":"..","guid":"..","enable":..,"tip_text":"..",
//    "tip_data":"<base64>"|null,"tip_format":"..","coffee":..,"wechat":"..",
//    "remain_time":..}
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace database {

struct Account {
  int64_t ID = 0;
  std::string Name;
  std::string Guid;
  bool Enable = false;
  std::string Tip_text;
  // Absent is written as null. A lookup always sets it (the tip file's
  // bytes, or "nofile"); only a record built otherwise leaves it absent.
  std::optional<std::string> Tip_data;
  std::string Tip_format;
  double Coffee = 0;
  std::string Wechat;
  int64_t Remain_time = 0;
};

// The JSON bytes, or an error text when the record cannot be encoded.
struct EncodedAccount {
  std::string bytes;
  std::string error;  // empty on success
};

// Fails only for a Coffee that is NaN or infinite, with the error text
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
EncodedAccount EncodeAccount(const Account& account);

}  // namespace database
