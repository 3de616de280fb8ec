// One client connection: reads requests within the limits of HttpLimits, answers them through
// HttpApi and closes. `Stream` is a plain or a TLS Beast stream. Every step is asynchronous, so
// a slow client holds a few kilobytes and no thread. Screening and answering a request (which
// may wait on Redis or a relay's ack) run on the worker pool, never on an I/O thread; their
// result comes back to the connection's strand.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "connection_gate.h"
#include "http_api.h"
#include "http_limits.h"
#include "metrics/latency_histogram.h"

namespace talvora::rooms {

template <typename Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  struct Shared {
    HttpApi& api;
    ConnectionGate& gate;
    const HttpLimits& limits;
    std::size_t requests_per_connection;
    boost::asio::thread_pool& workers;
    metrics::LatencyHistogram& latency;
  };

  // `address_key` has already entered the gate; the session leaves it when it ends.
  HttpSession(Stream stream, Shared shared, std::string client, std::string address_key)
      : stream_(std::move(stream)),
        shared_(shared),
        client_(std::move(client)),
        address_key_(std::move(address_key)),
        buffer_(shared.limits.header_bytes + shared.limits.body_bytes) {}
  ~HttpSession() { shared_.gate.leave(address_key_); }

  void start() {
    lowest().expires_after(shared_.limits.request_deadline);
    if constexpr (kTls) {
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](boost::beast::error_code error) {
                                if (!error) self->read_header();
                              });
    } else {
      read_header();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, boost::beast::tcp_stream>;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  boost::beast::tcp_stream& lowest() { return boost::beast::get_lowest_layer(stream_); }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.header_bytes));
    parser_->body_limit(shared_.limits.body_bytes);
    boost::beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::beast::error_code error, std::size_t) {
          self->on_header(error);
        });
  }

  void on_header(boost::beast::error_code error) {
    namespace http = boost::beast::http;
    if (error == http::error::body_limit) {
      // The announced length alone is too much.
      return answer(shared_.api.refuse(&parser_->get().base(), 413), true);
    }
    if (error) {
      // A client that went away or ran out of time gets nothing; a malformed request, 400.
      if (error == http::error::end_of_stream || error == boost::beast::error::timeout ||
          error == boost::asio::error::eof || !buffer_has_request()) {
        return;
      }
      return answer(shared_.api.refuse(nullptr, 400), true);
    }
    received_ = std::chrono::steady_clock::now();
    // The parser is left alone by the I/O side while a worker reads it: no operation is pending.
    boost::asio::post(shared_.workers, [self = this->shared_from_this()] {
      auto refusal = self->shared_.api.screen(self->parser_->get().base(), self->client_);
      boost::asio::post(self->stream_.get_executor(),
                        [self, refusal = std::move(refusal)]() mutable {
                          self->on_screened(std::move(refusal));
                        });
    });
  }

  void on_screened(std::optional<HttpResponse> refusal) {
    namespace http = boost::beast::http;
    if (refusal) return answer(std::move(*refusal), !parser_->is_done());
    if (parser_->is_done()) return respond();
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](boost::beast::error_code error,
                                                       std::size_t) { self->on_body(error); });
  }

  void on_body(boost::beast::error_code error) {
    namespace http = boost::beast::http;
    if (error == http::error::body_limit) {
      return answer(shared_.api.refuse(&parser_->get().base(), 413), true);
    }
    if (error == boost::beast::error::timeout) return;
    if (error) return answer(shared_.api.refuse(&parser_->get().base(), 400), true);
    respond();
  }

  void respond() {
    ++served_;
    const bool again = parser_->get().keep_alive() && served_ < shared_.requests_per_connection;
    boost::asio::post(shared_.workers, [self = this->shared_from_this(), again] {
      HttpResponse response = self->shared_.api.respond(self->parser_->get().base(), self->client_);
      boost::asio::post(self->stream_.get_executor(),
                        [self, again, response = std::move(response)]() mutable {
                          self->answer(std::move(response), false, again);
                        });
    });
  }

  // Sends `response`; then reads the next request when `again`, or else closes, draining
  // unread request bytes first when `unread` so the client sees the answer.
  void answer(HttpResponse response, bool unread, bool again = false) {
    if (received_) {
      shared_.latency.observe(std::chrono::steady_clock::now() - *received_);
      received_.reset();
    }
    response.keep_alive(again);
    response_ = std::move(response);
    lowest().expires_after(shared_.limits.write_deadline);
    boost::beast::http::async_write(
        stream_, response_,
        [self = this->shared_from_this(), unread, again](boost::beast::error_code error,
                                                         std::size_t) {
          if (error) return;
          if (again) {
            self->lowest().expires_after(self->shared_.limits.request_deadline);
            return self->read_header();
          }
          self->close(unread);
        });
  }

  void close(bool unread) {
    boost::beast::error_code ignored;
    lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    if (!unread) return;
    lowest().expires_after(shared_.limits.linger_time);
    drain();
  }

  void drain() {
    lowest().async_read_some(
        boost::asio::buffer(scratch_),
        [self = this->shared_from_this()](boost::beast::error_code error, std::size_t size) {
          self->drained_ += size;
          if (!error && self->drained_ < self->shared_.limits.linger_bytes) self->drain();
        });
  }

  bool buffer_has_request() const { return buffer_.size() > 0 || parser_->got_some(); }

  Stream stream_;
  Shared shared_;
  std::string client_;
  std::string address_key_;
  boost::beast::flat_buffer buffer_;  // its limit bounds a chunked body's framing too
  std::optional<Parser> parser_;
  HttpResponse response_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
  std::size_t served_ = 0;
  std::optional<std::chrono::steady_clock::time_point> received_;
};

}  // namespace talvora::rooms
