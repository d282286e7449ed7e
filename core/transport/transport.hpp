#pragma once
// A transport opens one connection to the node; the factory maps protocol names to transports.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/connection.hpp"

namespace tovan::transport {

class Transport {
 public:
  virtual ~Transport() = default;
  // address: host, colon and port (an IPv6 host in brackets). The deadline bounds the whole dial.
  virtual net::awaitable<Result<std::unique_ptr<Connection>>> dial(std::string address, Clock::time_point deadline) = 0;
  virtual std::string protocol() const = 0;
};

class Factory {
 public:
  void registerTransport(std::string name, std::shared_ptr<Transport> t) { transports_[std::move(name)] = std::move(t); }
  // Exact, case-sensitive; nullptr when absent.
  Transport* get(const std::string& name) const {
    auto it = transports_.find(name);
    return it == transports_.end() ? nullptr : it->second.get();
  }
  std::vector<std::string> list() const {
    std::vector<std::string> names;
    for (auto& [name, _] : transports_) names.push_back(name);
    return names;
  }

 private:
  std::map<std::string, std::shared_ptr<Transport>> transports_;
};

}  // namespace tovan::transport
