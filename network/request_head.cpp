// What the request head parser keeps of a head as Beast hands it the parts.

#include "network/request_head.h"

#include <boost/beast/core/string.hpp>

namespace network {

void RequestHeadParser::on_request_impl(boost::beast::http::verb, string_view method,
                                        string_view target, int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestHeadParser::on_field_impl(boost::beast::http::field name, string_view, string_view value,
                                      error_code&) {
  if (is_header_done()) return;  // a trailer field
  if (name == boost::beast::http::field::host) {
    ++host_fields_;
  } else if (name == boost::beast::http::field::transfer_encoding) {
    has_transfer_encoding_ = true;
  } else if (name == boost::beast::http::field::expect) {
    expects_continue_ = boost::beast::iequals(value, "100-continue");
  }
}

void RequestHeadParser::on_header_impl(error_code&) { wants_keep_alive_ = keep_alive(); }

}  // namespace network
