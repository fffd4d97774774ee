// A request parser that keeps only what this server uses: the method, the
// target, the version, how many Host fields came, whether a Transfer-Encoding
// came, whether the client waits for "100 Continue", and whether it wants
// the connection kept alive. Other fields are looked at and dropped, and the
// body is read and dropped, so a request costs no storage for its headers
// and a body of any size leaves the connection usable. All of these come
// from the header alone: fields in a chunked body's trailer are dropped
// unread, so a trailer cannot add a Host or change how the connection ends.
//
// Built on Boost.Beast's basic_parser, which does the framing (request line,
// Content-Length and chunked bodies, keep-alive semantics, the header size
// limit). Parse failures come back as Beast error codes.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

namespace network {

class RequestHeadParser : public boost::beast::http::basic_parser<true> {
 public:
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  size_t host_fields() const { return host_fields_; }
  bool has_transfer_encoding() const { return has_transfer_encoding_; }
  bool expects_continue() const { return expects_continue_; }
  // keep_alive() as the header left it (the base class's own also heeds
  // Connection fields in the trailer).
  bool wants_keep_alive() const { return wants_keep_alive_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  size_t host_fields_ = 0;
  bool has_transfer_encoding_ = false;
  bool expects_continue_ = false;
  bool wants_keep_alive_ = false;
};

}  // namespace network
