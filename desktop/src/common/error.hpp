#pragma once
// The desktop side's failures: one human-readable message, as the commands hand it to the UI.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace tirnel {

class Error;
Error fail(std::string message);

// Made only through fail(), so that a Result<std::string> takes a plain string as its value.
class Error {
 public:
  Error() = default;  // boost::system::result needs it

  const std::string& message() const { return message_; }

  // "context: <message>", the frame every layer puts in front of the text it passes on.
  Error wrap(std::string_view context) const { return fail(fmt::format("{}: {}", context, message_)); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  friend Error fail(std::string message);
  explicit Error(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

inline Error fail(std::string message) { return Error(std::move(message)); }

template <class T = void>
using Result = boost::system::result<T, Error>;

// Lets Result::value() compile; prefer `*r` after checking.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace tirnel

template <>
struct fmt::formatter<tirnel::Error> : fmt::formatter<std::string_view> {
  auto format(const tirnel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
