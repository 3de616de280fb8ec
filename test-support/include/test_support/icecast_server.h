// Debian's Icecast server, started for a test on loopback with a configuration of the test's own
// (one sources' password, logs in a temporary folder), stopped with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/loopback_stream.h"

namespace talvora::test_support {

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// An Icecast of the test's own: its configuration, logs and port.
class IcecastServer {
 public:
  // `binary` is Debian's icecast2; `password` the sources' password. A source that sends nothing
  // for `source_timeout_seconds` is dropped by the server.
  IcecastServer(std::string binary, std::string password, int source_timeout_seconds = 10)
      : binary_(std::move(binary)),
        password_(std::move(password)),
        source_timeout_seconds_(source_timeout_seconds),
        port_(free_loopback_port()) {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() /
              ("talvora-icecast-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    // Icecast will not run as root; it then changes to nobody, who must write its logs here.
    ::chmod(folder_.c_str(), 0777);
    std::ofstream(folder_ / "icecast.xml") << config();
  }
  ~IcecastServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  bool start() {
    process_ = std::make_unique<test_support::ChildProcess>(
        binary_, std::vector<std::string>{"-c", (folder_ / "icecast.xml").string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers_http()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void stop() { process_.reset(); }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(folder_ / "error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Listening is not yet serving: the server also changes its user and starts its threads.
  bool answers_http() const {
    const int fd = connect_loopback(port_);
    if (fd < 0) return false;
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string request = "GET /status-json.xsl HTTP/1.0\r\n\r\n";
    char answer[16];
    const bool answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(request.size()) &&
                          ::recv(fd, answer, sizeof answer, 0) > 0;
    ::close(fd);
    return answered;
  }

  std::string config() const {
    const std::string owner = ::geteuid() == 0 ? "<changeowner><user>nobody</user>"
                                                 "<group>nogroup</group></changeowner>"
                                               : "";
    return "<icecast><location>test</location><admin>test@localhost</admin>"
           "<limits><clients>8</clients><sources>4</sources><queue-size>1048576</queue-size>"
           "<source-timeout>" +
           std::to_string(source_timeout_seconds_) +
           "</source-timeout><burst-on-connect>1</burst-on-connect>"
           "<burst-size>262144</burst-size></limits>"
           "<authentication><source-password>" +
           password_ +
           "</source-password><admin-user>admin</admin-user>"
           "<admin-password>admin-of-test</admin-password></authentication>"
           "<hostname>127.0.0.1</hostname><listen-socket><port>" +
           std::to_string(port_) +
           "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
           "<paths><basedir>" +
           folder_.string() + "</basedir><logdir>" + folder_.string() +
           "</logdir><webroot>/usr/share/icecast2/web</webroot>"
           "<adminroot>/usr/share/icecast2/admin</adminroot></paths>"
           "<logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog>"
           "<loglevel>3</loglevel></logging><security><chroot>0</chroot>" +
           owner + "</security></icecast>";
  }

  std::string binary_;
  std::string password_;
  int source_timeout_seconds_;
  std::uint16_t port_;
  std::filesystem::path folder_;
  std::unique_ptr<test_support::ChildProcess> process_;
};

}  // namespace talvora::test_support
