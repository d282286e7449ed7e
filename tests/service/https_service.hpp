/*
 * Construction does all the work in order: temporary directory, key and certificate, then the
 * child process that is handed both. The first step that fails stores its reason and nothing is
 * thrown, so a test checks ok() before it relies on port() or base_url(). A client verifies the
 * service against ca_file(), which lasts as long as this object does.
 */
#pragma once
// Starts tests/service/https_service.py for one test: a certificate for 127.0.0.1 made now with
// openssl in a temporary directory, the service on a port the system picks. Test-only code.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "service/service_process.hpp"

namespace tirnel::testing {

class HttpsService {
 public:
  HttpsService() {
    char pattern[] = "/tmp/tirnel-https-XXXXXX";
    if (!mkdtemp(pattern)) {
      fail_with("mkdtemp failed");
      return;
    }
    dir_ = pattern;
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key_file() + " -out " + ca_file() +
        " >/dev/null 2>&1";
    // Openssl's own output is discarded, so problem() only says that this step failed.
    if (std::system(make_cert.c_str()) != 0) {
      fail_with("openssl could not make a certificate");
      return;
    }

    const std::string script = std::string(TIRNEL_SOURCE_DIR) + "/tests/service/https_service.py";
    if (auto why = service_.start(script, {"--cert", ca_file(), "--key", key_file()}, std::chrono::seconds(15));
        !why.empty())
      fail_with(std::move(why));
  }

  ~HttpsService() {
    // stop() waits for the child to exit, so the directory goes only afterwards. The later call
    // from service_'s destructor finds nothing left to stop.
    service_.stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  HttpsService(const HttpsService&) = delete;
  HttpsService& operator=(const HttpsService&) = delete;

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  int port() const { return service_.port(); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  std::string ca_file() const { return dir_ + "/cert.pem"; }  // self-signed: its own trust root

 private:
  std::string key_file() const { return dir_ + "/key.pem"; }
  void fail_with(std::string why) { problem_ = std::move(why); }

  std::string dir_;
  std::string problem_;
  ServiceProcess service_;
};

}  // namespace tirnel::testing
