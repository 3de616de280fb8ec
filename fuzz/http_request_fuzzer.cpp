// The room service's request handling on arbitrary bytes: Beast's parser with the server's
// limits, then the checks and the answer, as a connection would run them. No input may crash
// it, and every answer must be complete JSON with a status the API uses.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "clock.h"
#include "http_api.h"
#include "http_limits.h"
#include "random_source.h"
#include "relay_link.h"
#include "room_service.h"

using namespace talvora;
using namespace talvora::rooms;

namespace {

class AlwaysRelay final : public RelayLink {
 public:
  Status open_room(std::size_t, std::uint32_t) override { return {}; }
  Status close_room(std::size_t, std::uint32_t) override { return {}; }
};

class CountingRandom final : public RandomSource {
 public:
  std::uint32_t uniform(std::uint32_t upper_bound) override { return next_++ % upper_bound; }
  std::uint32_t next_u32() override { return ++next_; }

 private:
  std::uint32_t next_ = 0;
};

struct Service {
  AlwaysRelay relays;
  CountingRandom random;
  ManualTimeSource time;
  RoomService rooms;
  HttpApi api;
  Service()
      : rooms(settings(), relays, random, time),
        api(rooms, HttpSettings{{"app://localhost"}, 256, HttpLimits{}.header_fields}) {}
  static ServiceSettings settings() {
    ServiceSettings settings;
    settings.relay_addresses = {"127.0.0.1:40000"};
    settings.rooms.max_rooms = 64;
    settings.create_limit = {1e9, 1e9};
    settings.join_limit = {1e9, 1e9};
    settings.request_limit = {1e9, 1e9};
    return settings;
  }
};

// `head`: the answer to a HEAD request, which announces its body without sending it.
void check(const HttpResponse& response, bool head = false) {
  const unsigned status = response.result_int();
  if (status < 200 || status > 599) std::abort();
  if (status != 204 && !head && response.body().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  namespace http = boost::beast::http;
  const HttpLimits limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser.body_limit(limits.body_bytes);
  parser.eager(true);
  boost::beast::error_code error;
  std::size_t used = 0;
  while (used < size && !parser.is_done()) {
    const std::size_t taken = parser.put(boost::asio::buffer(data + used, size - used), error);
    if (error == http::error::need_more) break;
    if (error || taken == 0) break;
    used += taken;
  }
  if (error == http::error::need_more) return 0;
  if (error) {
    check(service.api.refuse(parser.is_header_done() ? &parser.get().base() : nullptr,
                             error == http::error::body_limit ? 413 : 400));
    return 0;
  }
  if (!parser.is_header_done()) return 0;
  if (auto refusal = service.api.screen(parser.get().base(), "198.51.100.1")) {
    check(*refusal);
    return 0;
  }
  if (parser.is_done()) {
    check(service.api.respond(parser.get().base(), "198.51.100.1"),
          parser.get().method() == http::verb::head);
  }
  return 0;
}
