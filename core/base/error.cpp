/*
 * Builds error chains as linked copies and walks them from the outermost error inward, to match a
 * code or to join the messages.
 */
#include "base/error.hpp"

namespace tovan {

Error::Error(std::string message, boost::system::error_code code)
    : message_(std::move(message)), code_(code) {}

Error Error::from(boost::system::error_code ec) { return Error(ec.message(), ec); }

Error Error::wrap(std::string context) const {
  Error outer(std::move(context));
  // A copy of this error, with its link to any deeper cause, so the chain outlives the original;
  // outer's own code stays default.
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

bool Error::is(boost::system::error_code ec) const {
  for (const Error* e = this; e; e = e->cause())
    if (e->code_ == ec) return true;
  return false;
}

bool Error::is(boost::system::errc::errc_t e) const {
  for (const Error* p = this; p; p = p->cause())
    if (p->code_ == e) return true;
  return false;
}

std::string Error::text() const {
  std::string out = message_;
  for (const Error* e = cause(); e; e = e->cause()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

}  // namespace tovan
