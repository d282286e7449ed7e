#pragma once
// Starts tests/service/https_service.py for one test: a certificate for 127.0.0.1 made now with
// openssl in a temporary directory, the service on a port the system picks. Test-only code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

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
    if (std::system(make_cert.c_str()) != 0) {
      fail_with("openssl could not make a certificate");
      return;
    }

    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) {
      fail_with("pipe failed");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string script = std::string(TIRNEL_SOURCE_DIR) + "/tests/service/https_service.py";
    std::string cert = ca_file(), key = key_file();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), const_cast<char*>("--cert"),
                    cert.data(), const_cast<char*>("--key"), key.data(), nullptr};
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];  // the service ends when this closes, even if the test dies
    fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      {
      fail_with("python3 could not be started");
      return;
    }
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) fail_with("the service printed no port");
  }

  ~HttpsService() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  HttpsService(const HttpsService&) = delete;
  HttpsService& operator=(const HttpsService&) = delete;

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return dir_ + "/cert.pem"; }  // self-signed: its own trust root

 private:
  std::string key_file() const { return dir_ + "/key.pem"; }
  void fail_with(std::string why) { problem_ = std::move(why); }

  std::string dir_;
  std::string problem_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace tirnel::testing
