// The request target: its form, its percent-decoded path and its raw query,
// and the path helpers the router needs (cleaning and re-escaping).
#pragma once

#include <string>
#include <string_view>

namespace network {

struct RequestTarget {
  enum class Form {
    kOrigin,     // "/path?query"
    kAbsolute,   // "scheme://authority/path?query"
    kAsterisk,   // "*"
    kAuthority,  // "host:port", only with CONNECT
  };
  Form form = Form::kOrigin;
  std::string path;       // percent-decoded; empty for the authority form
  std::string raw_query;  // the text after the first "?", undecoded
};

// Splits and decodes `target`. Returns false for a target that is none of
// the forms above or holds a malformed percent escape.
bool ParseTarget(std::string_view method, std::string_view target, RequestTarget* out);

// The lexically cleaned path: "//" collapsed, "." and ".." segments resolved,
// always beginning with "/", a trailing "/" kept; "" becomes "/".
std::string CleanPath(std::string_view path);

// Whether CleanPath would give `path` back unchanged; allocates nothing.
bool IsCleanPath(std::string_view path);

// The path percent-escaped for a URL: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

}  // namespace network
