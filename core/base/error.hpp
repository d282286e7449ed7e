#pragma once
// Failures as values: a message and the error that caused it, like Go's "%w" chains.
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace tovan {

class Error {
 public:
  Error() = default;  // boost::system::result needs it; an empty message
  explicit Error(std::string message, boost::system::error_code code = {});

  // A leaf from the OS or a library: the message is the code's own text.
  static Error from(boost::system::error_code ec);

  // A new Error whose text is "context: <this error's text>" and whose cause is *this.
  Error wrap(std::string context) const;

  const Error* cause() const { return cause_.get(); }
  const std::string& message() const { return message_; }
  boost::system::error_code code() const { return code_; }

  // Searches the whole chain, like errors.Is.
  bool is(boost::system::error_code ec) const;
  bool is(boost::system::errc::errc_t e) const;

  std::string text() const;

 private:
  std::string message_;
  boost::system::error_code code_;
  std::shared_ptr<const Error> cause_;  // shared, so copying a Result stays cheap
};

template <class T = void>
using Result = boost::system::result<T, Error>;

}  // namespace tovan

template <>
struct fmt::formatter<tovan::Error> : fmt::formatter<std::string_view> {
  auto format(const tovan::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
