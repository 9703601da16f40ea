// The ping that tells a running copy of this app from anything else that
// may hold the port.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

#include "app.hpp"
#include "platform/text.hpp"

namespace kavelin {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// When this passes, the pending stream operation fails, so a silent listener makes the ping return
// false instead of hanging.
constexpr auto kPingTimeout = std::chrono::milliseconds(1500);
// At most this many body bytes are kept; reading stops once the buffer is full.
constexpr std::size_t kMaxBody = 16;

// State of one ping. The handlers in pingApp capture it by reference, which holds because it lives
// until ioc.run returns.
struct Ping {
  explicit Ping(net::io_context& ioc) : stream(ioc) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  http::response_parser<http::buffer_body> parser;
  char body[kMaxBody];
  std::size_t got = 0;
  bool done = false;

  // Points the parser's buffer body at the unused tail of body and recomputes got from what is
  // left of that tail. need_buffer only means the tail filled, so reading goes on until the
  // message ends or all 16 bytes are in. Any other error leaves done false.
  void readBody() {
    auto& b = parser.get().body();
    b.data = body + got;
    b.size = kMaxBody - got;
    http::async_read(stream, buf, parser, [this](beast::error_code ec, std::size_t) {
      got = kMaxBody - parser.get().body().size;
      if (ec && ec != http::error::need_buffer) return;
      if (parser.is_done() || got == kMaxBody) {
        done = true;
        return;
      }
      readBody();
    });
  }
};

}  // namespace

bool pingApp(int port) {
  // Out-of-range ports are refused before the cast to unsigned short could wrap them.
  if (port <= 0 || port > 65535) return false;
  net::io_context ioc;
  Ping p(ioc);
  // One deadline for connect, request and answer together.
  p.stream.expires_after(kPingTimeout);
  p.req = {http::verb::get, "/__tovik_ping", 11};
  p.req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  p.req.set(http::field::connection, "close");
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  // Each step starts the next only on success. Any error leaves ioc.run with no work and done
  // still false.
  p.stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(p.stream, p.req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read_header(p.stream, p.buf, p.parser, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        // A reply complete after its header has an empty body, which then fails the body check
        // below.
        if (p.parser.is_done()) {
          p.done = true;
          return;
        }
        p.readBody();
      });
    });
  });
  ioc.run();
  beast::error_code ignore;
  p.stream.socket().close(ignore);
  // Beyond completion, the reply must have status 200, the identifying header with its expected
  // value, and a body that trims to "ok".
  if (!p.done) return false;
  const auto& res = p.parser.get();
  auto app = res.find("X-Tovik-App");
  return res.result_int() == 200 && app != res.end() && app->value() == "KavelinApp" &&
         trimSpace(std::string_view(p.body, p.got)) == "ok";
}

}  // namespace kavelin
