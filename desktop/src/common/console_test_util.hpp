/*
 * Installs a sink that sorts printed lines into two vectors by stream, and puts the previous sink
 * back on destruction.
 */
#pragma once
// Collects what the client prints while it lives, per stream, for tests.
#include <mutex>
#include <string>
#include <vector>

#include "common/console.hpp"

namespace tirnel::console {

class CapturedLines {
 public:
  CapturedLines() {
    // The sink holds this object's address, so the object must stay where it is.
    previous_ = set_sink([this](Stream s, std::string_view line) {
      std::lock_guard lock(mutex_);
      (s == Stream::out ? out_ : err_).emplace_back(line);
    });
  }
  // set_sink waits for a line in delivery, so none arrives once the vectors are destroyed. Nested
  // captures must end in reverse order.
  ~CapturedLines() { set_sink(std::move(previous_)); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::vector<std::string> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    out_.clear();
    err_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> out_, err_;
  Sink previous_;
};

}  // namespace tirnel::console
