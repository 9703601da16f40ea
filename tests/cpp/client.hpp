// Blocking HTTP/1.1 client for the server tests.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <string>

namespace test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// One reply: status, header fields and whole body. header gives an empty string for an absent
// field.
struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// Opens a new connection per call and blocks; the Beast and Asio calls used here throw on failure.
// An unknown verb is sent by its text. A body, or any POST, gets Content-Length, which is 0 for an
// empty POST.
inline Reply request(int port, const std::string& method, const std::string& target,
                     const std::map<std::string, std::string>& extra = {}, const std::string& body = {}) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : extra) req.set(k, v);
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 64 << 20 allows bodies up to 64 MiB.
  parser.body_limit(64u << 20);
  // A HEAD reply carries no body even when it states a length, so the parser must not wait for
  // one.
  parser.skip(method == "HEAD");
  http::read(sock, buf, parser);
  Reply r;
  r.status = parser.get().result_int();
  r.headers = parser.get().base();
  r.body = parser.get().body();
  return r;
}

inline Reply get(int port, const std::string& target) { return request(port, "GET", target); }

}  // namespace test
