#pragma once
// Where HTTP/1 messages begin and end in a byte stream, found with Beast's parser while the bytes
// themselves pass on untouched. It keeps only what the converter routes and counts by.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

namespace tirnel::http_proxy {

namespace http = boost::beast::http;

// Heads beyond this are refused: no server takes one this large.
inline constexpr std::uint32_t kHeadLimit = 256 * 1024;

template <bool isRequest>
class MessageBounds : public http::basic_parser<isRequest> {
 public:
  MessageBounds() {
    this->header_limit(kHeadLimit);
    this->body_limit(boost::none);  // bodies are counted, never held
  }

  http::verb method() const { return method_; }
  const std::optional<std::string>& host() const { return host_; }  // the first Host field
  int status() const { return status_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(http::verb method, string_view, string_view, int, error_code&) override { method_ = method; }
  void on_response_impl(int code, string_view, int, error_code&) override { status_ = code; }
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    if (name == http::field::host && !host_) host_.emplace(value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  http::verb method_ = http::verb::unknown;
  std::optional<std::string> host_;
  int status_ = 0;
};

using RequestBounds = MessageBounds<true>;
using ResponseBounds = MessageBounds<false>;

}  // namespace tirnel::http_proxy
