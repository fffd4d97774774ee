// The two accounts that several black-box suites look up, and the record
// of the first.
#pragma once

#include <string>

#include "testing/test_db.h"

namespace harness {

// Two accounts on the account table: "abc" (Ann, tip file tip.txt) and
// "big" (Big, tip file big.txt). Each suite writes the tip files itself, so
// "big" can be as large as its runs need.
inline const std::string kTwoAccountsSql =
    std::string(kAccountTableSql) +
    ";INSERT INTO account VALUES"
    " (1, 'Ann', 'abc', 1, 0, 0, 't', 'tip.txt', 'f', 2.5, 'w'),"
    " (2, 'Big', 'big', 1, 0, 0, 't', 'big.txt', 'f', 1.5, 'w')";

// What a lookup of "abc" answers when tip.txt holds "hi\n" ("aGkK").
inline const std::string kAnnRecord =
    R"({"id":1,"name":"Ann","guid":"abc","enable":true,"tip_text":"t","tip_data":"aGkK",)"
    R"("tip_format":"f","coffee":2.5,"wechat":"w","remain_time":99999999999})";

}  // namespace harness
