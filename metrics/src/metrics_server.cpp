/*
 * Opens a listening TCP socket and answers HTTP scrapes with whatever the render callback returns.
 * start() sets up the listener, the port and a wake pipe before it launches the thread, so run()
 * finds these fields complete. run() waits on both descriptors and hands each accepted client to
 * answer(), so one slow client delays the next. The destructor writes to the pipe, joins the
 * thread and only then closes the descriptors.
 */
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace talvora::metrics {
namespace {

constexpr int kRequestDeadlineMs = 2000;
constexpr std::size_t kRequestBytes = 4096;

Error os_error(const std::string& what) {
  return Error::os(what + ": " + std::strerror(errno), errno);
}

// Sends all of `text`, giving up on a peer that does not read within the deadline.
void send_all(int socket, std::string_view text) {
  while (!text.empty()) {
    pollfd ready{socket, POLLOUT, 0};
    // The limit restarts before each send, so it bounds one stall, not the whole transfer.
    if (::poll(&ready, 1, kRequestDeadlineMs) <= 0) return;
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(const std::string& address,
                                                            Render render) {
  // The last colon splits off the port: "[::1]:9100" gives "[::1]" and "9100", and the brackets
  // then go because getaddrinfo takes a bare address.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error{"metrics: expected IP:PORT, got " + address};
  std::string host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return Error{"metrics: expected IP:PORT, got " + address};
  }
  auto server = std::unique_ptr<MetricsServer>(new MetricsServer());
  server->render_ = std::move(render);
  const int listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  const bool bound =
      listener >= 0 && ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
      ::bind(listener, found->ai_addr, found->ai_addrlen) == 0 && ::listen(listener, 16) == 0;
  ::freeaddrinfo(found);
  if (!bound) {
    Error error = os_error("metrics: cannot listen on " + address);
    if (listener >= 0) ::close(listener);
    return error;
  }
  // From here the destructor closes the listener, also when the pipe below fails.
  server->listener_ = listener;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
  // Read back from the socket, since the kernel chooses the port when 0 was asked for.
  server->port_ =
      ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(local).sin_port);
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) return os_error("metrics: pipe");
  // The raw pointer stays valid when the unique_ptr moves, and the destructor joins before the
  // object goes.
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

MetricsServer::~MetricsServer() {
  if (thread_.joinable()) {
    const char stop = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int descriptor : {listener_, wake_[0], wake_[1]}) {
    if (descriptor >= 0) ::close(descriptor);
  }
}

void MetricsServer::run() {
  for (;;) {
    pollfd ready[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop wins over a waiting connection.
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void MetricsServer::answer(int client) {
  std::string request;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
  // A request that reaches the limit without a blank line is still judged by its first line.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kRequestBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{client, POLLIN, 0};
    // The time left shrinks on each pass, so a client sending byte by byte gets two seconds in
    // total.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return;
    char buffer[1024];
    const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
    if (received <= 0) return;
    request.append(buffer, static_cast<std::size_t>(received));
  }
  const std::string_view line = std::string_view(request).substr(0, request.find("\r\n"));
  std::string status = "404 Not Found";
  std::string body = "not found\n";
  // The character after the path matters: "/metrics?x=1" matches, "/metricsx" gets the 404, as
  // does another method.
  if (line.starts_with("GET /metrics ") || line.starts_with("GET /metrics?")) {
    status = "200 OK";
    // Runs on the server's thread, so data the callback shares with other threads needs
    // synchronization.
    body = render_();
  }
  send_all(client, "HTTP/1.1 " + status +
                       "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace talvora::metrics
