// The request handlers of the service: the failure guard and the lookup
// endpoint.
#pragma once

#include <optional>
#include <string_view>

#include "network/handler.h"

namespace network {

// Wraps `function` so that any failure escaping it is caught and logged as
// "[<remote address>] caught panic: <failure text>". The request then ends
// as if the handler had returned: whatever was written is sent.
Handler LogPanics(Handler function);

// The lookup endpoint. For GET /id=GUID (the path without its first byte,
// split at every "=", the first piece exactly "id") it writes the lookup's
// result for the second piece, even when that is empty. Any other method or
// path: writes nothing, looks nothing up, logs nothing.
void MakeHandler(ReplyWriter& w, const Request& r);

// The endpoint's split: the guid MakeHandler looks up for `method` and the
// decoded `path` (a view into `path`), or nothing when it looks nothing up.
std::optional<std::string_view> LookupGuid(std::string_view method, std::string_view path);

// Whether MakeHandler looks something up for `r` (and so may block): the
// requests above that it answers with a lookup's result.
bool IsLookup(const Request& r);

}  // namespace network
