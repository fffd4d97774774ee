// Request-target parsing and path cleaning.

#include "network/target.h"

namespace network {
namespace {

// The value of one hex digit in either case, or -1 for any other byte, which percentDecode treats
// as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes into a local string and assigns *out only on success, so a failed decode leaves *out as
// it was. Bytes other than '%' pass through unchanged, "+" included, and decoded bytes are not
// checked: "%2F" gives a real slash.
bool percentDecode(std::string_view text, std::string* out) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // The two digits sit at i+1 and i+2, so i+2 must be a valid index: for "/%4" (size 3, i=1) i+2
    // is 3, past the end, and the target is refused.
    if (i + 2 >= text.size()) return false;  // "%" needs two hex digits
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // For example, "%3D" gives 3*16+13 = 61, which is '='.
    decoded.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's ++i then moves past the escape.
    i += 2;
  }
  *out = std::move(decoded);
  return true;
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
size_t schemeLength(std::string_view target) {
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i == 0) return 0;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') continue;
    return c == ':' ? i : 0;
  }
  return 0;
}

}  // namespace

// The order of the checks matters. "*" is tested before the empty and CONNECT checks, so it is the
// asterisk form even for CONNECT. Any CONNECT target not beginning with "/" becomes the authority
// form with no further checks, leaving its path and query empty.
bool ParseTarget(std::string_view method, std::string_view target, RequestTarget* out) {
  RequestTarget parsed;
  if (target == "*") {
    parsed.form = RequestTarget::Form::kAsterisk;
    parsed.path = std::string(target);
    *out = std::move(parsed);
    return true;
  }
  if (target.empty()) return false;
  if (method == "CONNECT" && target[0] != '/') {
    parsed.form = RequestTarget::Form::kAuthority;
    *out = std::move(parsed);
    return true;
  }

  std::string_view rest = target;
  // The query is split at the first "?" before anything else, so a scheme or authority is looked
  // for only before it, and the query is never decoded.
  if (const size_t query = rest.find('?'); query != std::string_view::npos) {
    parsed.raw_query = std::string(rest.substr(query + 1));
    rest = rest.substr(0, query);
  }
  // Anything that does not begin with "/" must be an absolute URL. "?q" leaves nothing here, has
  // no scheme, and is refused.
  if (rest.empty() || rest[0] != '/') {
    const size_t scheme = schemeLength(rest);
    if (scheme == 0) return false;
    parsed.form = RequestTarget::Form::kAbsolute;
    rest.remove_prefix(scheme + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const size_t path_start = rest.find('/');
      rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    } else if (rest.empty() || rest[0] != '/') {
      rest = {};  // an opaque URL has no path
    }
  }
  // Decoding comes after splitting, so an escaped "?" or "/" lands in the path instead of ending
  // it or the authority.
  if (!percentDecode(rest, &parsed.path)) return false;
  *out = std::move(parsed);
  return true;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Every segment after the leading "/" must be a name; only the last may
  // be empty (a trailing "/", or the root itself).
  size_t start = 1;
  // Walks the path one segment at a time without allocating. Each segment before the last must be
  // a non-empty name other than "." and "..".
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end - start);
    // The last segment may be empty: "/" and "/a/" are clean, while "/a/.." is not.
    if (end == std::string_view::npos) return segment != "." && segment != "..";
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
}

std::string CleanPath(std::string_view path) {
  // Built in place, one "/segment" at a time: ".." drops the last one again.
  // Nothing else is allocated, whatever the number of segments (a path of
  // many short ones would otherwise cost several times its own size).
  std::string clean;
  // The result is one byte longer than the input only when the input lacks a leading "/": "a/b"
  // becomes "/a/b".
  clean.reserve(path.size() + 1);
  size_t start = 0;
  // The "<=" lets an empty input run once and visits the empty segment after a trailing "/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // Each kept segment begins with "/", so rfind finds one whenever clean is non-empty: "/a/b"
      // becomes "/a". At the root, ".." is ignored, so "/../.." gives "/".
      if (!clean.empty()) clean.resize(clean.rfind('/'));
    } else if (!segment.empty() && segment != ".") {
      clean.append("/").append(segment);
    }
    start = end + 1;
  }
  if (clean.empty()) return "/";
  // The input's trailing "/" comes back even after a "..": "/a/b/../" gives "/a/". An empty result
  // has already returned "/", so this never makes "//".
  if (path.back() == '/') clean.push_back('/');
  return clean;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte. "%" is itself
// escaped, so percentDecode gives back exactly the path that was escaped.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(path.size());
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                            c == '~';
    const bool allowed_in_path = c == '$' || c == '&' || c == '+' || c == ',' || c == '/' ||
                                 c == ':' || c == ';' || c == '=' || c == '@';
    if (unreserved || allowed_in_path) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      // High nibble first, then low: the byte 0xE4 gives "%E4".
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 15]);
    }
  }
  return escaped;
}

}  // namespace network
