// Fake upstreams for the proxy tests: HTTP and HTTPS servers on loopback, a
// test certificate authority made at run time, and a forward proxy that
// sends chosen host names to loopback ports.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fake {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Listens on a free loopback port and returns it.
inline int listenOnLoopback(tcp::acceptor& a) {
  // Port 0 lets the system pick any free port; local_endpoint then reports the one it chose.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
  return a.local_endpoint().port();
}

// A blocking accept does not return when its acceptor closes: connect once.
inline void wakeAccept(int port) {
  boost::system::error_code ec;
  net::io_context io;
  tcp::socket s(io);
  // Any error lands in ec and is ignored; the connection only has to reach the blocked accept, and
  // the socket closes when s leaves scope.
  s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
}

// Host names the test certificate is valid for.
inline const std::vector<std::string> kTlsNames = {"localhost",         "videos.pexels.com", "images.pexels.com",
                                                   "player.vimeo.com",  "media.example.test", "other.example.test",
                                                   "pics.example.test"};

// A certificate authority and a server certificate made with the openssl
// command, once per test run.
struct TestCA {
  // Filled in by make; all four files live under dir.
  std::filesystem::path dir, caFile, certFile, keyFile;
  static const TestCA& get() {
    // A function-local static is built once, on the first call, even when several threads call at
    // once; if make throws, the next call tries again.
    static TestCA ca = make();
    return ca;
  }

 private:
  static TestCA make() {
    TestCA ca;
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created folder's path afterwards.
    char tmpl[] = "/tmp/kavelin-ca-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    ca.dir = tmpl;
    ca.caFile = ca.dir / "ca.pem";
    ca.certFile = ca.dir / "server.pem";
    ca.keyFile = ca.dir / "server.key";
    std::string san = "subjectAltName=IP:127.0.0.1";
    for (const auto& n : kTlsNames) san += ",DNS:" + n;
    std::ofstream(ca.dir / "ext.cnf") << san << "\nextendedKeyUsage=serverAuth\n";
    const std::string d = ca.dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Three steps joined by &&, so the first failure stops the chain: a self-signed CA with CA
    // basic constraints, a server key and request, then the server certificate signed by that CA
    // with the ext.cnf extensions, both valid for 2 days.
    const std::string cmd =
        "cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kavelin Test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
        " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
        " -extfile ext.cnf";
    // All output is thrown away; a nonzero status throws with the full command in the message.
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
    return ca;
  }
};

// One request as Upstream recorded it, with the target also split into path and query.
struct Req {
  std::string method, target, path, query, body;
  std::map<std::string, std::string> headers;  // names in lower case
  // The name must already be lower case; a missing header and an empty one both come back as "".
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One accepted connection, as the handler sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual bool send(std::string_view raw) = 0;
  // Waits until the peer closes the connection; false on time-out.
  virtual bool waitPeerClosed(std::chrono::milliseconds limit) = 0;
  // Builds the head from the given headers in order and adds Content-Length from the body size,
  // unless the caller set one (in any case) or withLength is false. respond(200, {}, "ok") sends
  // "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok". The && means the body goes out only if the
  // head was written.
  bool respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
               bool withLength = true) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : headers) {
      head += k + ": " + v + "\r\n";
      if (beast::iequals(k, "Content-Length")) hasLength = true;
    }
    if (withLength && !hasLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    return send(head) && send(body);
  }
  // Set by a handler to end the connection after this exchange, even when the request asked for
  // keep-alive.
  bool closeAfter = false;
};

using Handler = std::function<void(const Req&, Conn&)>;

// Loopback HTTP or HTTPS server: one thread accepts and each connection gets its own detached
// thread. Those threads record every request and pass it to the current handler, or answer 200
// "ok" when none is set.
class Upstream {
 public:
  // With TLS, the certificate chain and key come from TestCA, which makes them on first use.
  explicit Upstream(bool tls = false) : tls_(tls), ssl_(ssl::context::tls_server), acceptor_(ioc_) {
    if (tls_) {
      const auto& ca = TestCA::get();
      ssl_.use_certificate_chain_file(ca.certFile.string());
      ssl_.use_private_key_file(ca.keyFile.string(), ssl::context::pem);
    }
    port_ = listenOnLoopback(acceptor_);
    // Started last, so acceptLoop sees the port and the contexts already set up.
    thread_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: set stop_, close the acceptor, connect once to unblock accept, then join.
  // Shutting down each tracked socket makes reads in the serving threads fail. Waiting for live_
  // to reach zero keeps those detached threads from touching a destroyed object.
  ~Upstream() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    wakeAccept(port_);
    thread_.join();
    std::unique_lock lock(mu_);
    // shutdown rather than close: the sockets still belong to the serving threads, which close
    // them themselves.
    for (auto& fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    lock.unlock();
    while (live_ > 0) std::this_thread::sleep_for(5ms);
  }

  [[nodiscard]] int port() const { return port_; }
  std::string origin(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }
  // Each request copies the handler under the lock, so a new handler applies from the next request
  // on.
  void onRequest(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // A copy of every request so far, across all connections, in the order they were read.
  std::vector<Req> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // accepted counts accepted connections; closedByPeer counts connections whose next read failed,
  // which includes any read error as well as a clean close.
  std::atomic<int> accepted{0};
  std::atomic<int> closedByPeer{0};

 private:
  // Writes go through the plain or TLS stream; the close check polls the raw socket underneath it.
  template <class Stream>
  class StreamConn final : public Conn {
   public:
    StreamConn(Stream& s, tcp::socket& raw) : s_(s), raw_(raw) {}
    bool send(std::string_view d) override {
      boost::system::error_code ec;
      net::write(s_, net::buffer(d.data(), d.size()), ec);
      return !ec;
    }
    bool waitPeerClosed(std::chrono::milliseconds limit) override {
      // Polls in 20 ms slices until the deadline passes.
      pollfd p{raw_.native_handle(), POLLIN, 0};
      auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        if (::poll(&p, 1, 20) > 0) {
          // Whatever still comes (a TLS close alert) is dropped: the
          // connection is not used again after this.
          char buf[4096];
          // Zero bytes (an orderly close) or an error counts as closed; if data arrived, the loop
          // goes back to polling.
          if (::recv(raw_.native_handle(), buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
        }
      }
      return false;
    }

   private:
    Stream& s_;
    tcp::socket& raw_;
  };

  // Returns on an accept error or once stop_ is set, so the connection from wakeAccept is never
  // served.
  void acceptLoop() {
    while (!stop_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      ++accepted;
      ++live_;
      // live_ rises before the thread starts and falls only after serve returns, so the destructor
      // cannot miss a running thread.
      std::thread([this, s = std::move(s)]() mutable { serve(std::move(s)); --live_; }).detach();
    }
  }

  template <class Stream>
  void serveOn(Stream& stream, tcp::socket& raw) {
    // Kept across requests so bytes already read past one message are not lost before the next.
    beast::flat_buffer buf;
    for (;;) {
      // A fresh parser for each request, because one parser handles a single message.
      http::request_parser<http::string_body> parser;
      // 256u << 20 is 268435456 bytes.
      parser.body_limit(256u << 20);
      boost::system::error_code ec;
      http::read(stream, buf, parser, ec);
      // Any read failure ends the connection, including the end of stream when the client closes.
      if (ec) {
        ++closedByPeer;
        return;
      }
      auto& m = parser.get();
      Req r;
      r.method = std::string(m.method_string());
      r.target = std::string(m.target());
      std::string_view t = r.target;
      if (t.starts_with("http://") || t.starts_with("https://")) {
        auto slash = t.find('/', t.find("//") + 2);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      }
      // Splits at the first '?': "/a?b=1" gives path "/a" and query "b=1"; without '?' the query
      // stays empty.
      auto q = t.find('?');
      r.path = std::string(t.substr(0, q));
      r.query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
      for (const auto& f : m) {
        std::string k(f.name_string());
        // Names are lower-cased; if a header repeats, its last value wins.
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[k] = std::string(f.value());
      }
      r.body = m.body();
      Handler h;
      {
        // The request is logged before the handler runs, so requests() shows it even while a
        // handler blocks.
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        h = handler_;
      }
      StreamConn<Stream> conn(stream, raw);
      if (h) {
        h(r, conn);
      } else {
        conn.respond(200, {{"Content-Type", "text/plain"}}, "ok");
      }
      // keep_alive follows the HTTP version and the Connection header.
      if (conn.closeAfter || !m.keep_alive()) return;
    }
  }

  // The socket is registered so the destructor can shut it down. A failed TLS handshake ends the
  // connection without serving it and without counting closedByPeer.
  void serve(tcp::socket s) {
    {
      std::lock_guard lock(mu_);
      openFds_.push_back(s.native_handle());
    }
    if (tls_) {
      // The stream holds a reference to s, which outlives it in this function.
      ssl::stream<tcp::socket&> st(s, ssl_);
      boost::system::error_code ec;
      st.handshake(ssl::stream_base::server, ec);
      if (!ec) serveOn(st, s);
    } else {
      serveOn(s, s);
    }
    std::lock_guard lock(mu_);
    std::erase(openFds_, s.native_handle());
  }

  bool tls_;
  ssl::context ssl_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Serving threads still running; the destructor waits for zero.
  std::atomic<int> live_{0};
  std::mutex mu_;
  Handler handler_;
  std::vector<Req> requests_;
  std::vector<int> openFds_;
};

// Forward proxy: CONNECT tunnels and absolute-form requests for mapped
// "host:port" names go to loopback ports; anything else gets 502.
class Proxy {
 public:
  Proxy() : acceptor_(ioc_) {
    port_ = listenOnLoopback(acceptor_);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  // Same shutdown order as Upstream; fds_ holds both client and upstream sockets, so both
  // directions of every tunnel unblock.
  ~Proxy() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    wakeAccept(port_);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    while (live_ > 0) std::this_thread::sleep_for(5ms);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The key must match exactly the "host:port" that serve builds: a CONNECT target as sent, or an
  // absolute URL's host with ":80" added when it has no port. A repeated call replaces the earlier
  // port.
  void map(const std::string& hostPort, int loopbackPort) {
    std::lock_guard lock(mu_);
    map_[hostPort] = loopbackPort;
  }
  // "CONNECT host:port" or "GET http://host/path" lines seen, in order.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      // Shared because both copy directions of a tunnel use the socket from different threads.
      auto s = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stop_) return;
      ++live_;
      std::thread([this, s] { serve(s); --live_; }).detach();
    }
  }

  void track(int fd, bool add) {
    std::lock_guard lock(mu_);
    if (add) fds_.push_back(fd);
    else std::erase(fds_, fd);
  }

  void serve(std::shared_ptr<tcp::socket> client) {
    track(client->native_handle(), true);
    std::string head;
    boost::system::error_code ec;
    // read_until may read past the blank line; for absolute-form requests the whole buffer, extra
    // bytes included, is forwarded upstream.
    net::read_until(*client, net::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return track(client->native_handle(), false);
    auto lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    std::string method = line.substr(0, line.find(' '));
    // The target lies between the first and last space: "CONNECT a.test:443 HTTP/1.1" gives
    // "a.test:443".
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string hostPort;
    if (method == "CONNECT") {
      hostPort = target;
    } else {
      auto rest = target.substr(target.find("//") + 2);
      hostPort = rest.substr(0, rest.find('/'));
      if (hostPort.find(':') == std::string::npos) hostPort += ":80";
    }
    int port = 0;
    {
      std::lock_guard lock(mu_);
      // Logged before the lookup, so unmapped targets show up in seen() too.
      seen_.push_back(method + " " + target);
      if (auto it = map_.find(hostPort); it != map_.end()) port = it->second;
    }
    auto upstream = std::make_shared<tcp::socket>(ioc_);
    // Port 0 means the name was not mapped.
    if (port) upstream->connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!port || ec) {
      // The client socket closes when the last shared_ptr goes away at return.
      net::write(*client, net::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), ec);
      return track(client->native_handle(), false);
    }
    track(upstream->native_handle(), true);
    if (method == "CONNECT") {
      // CONNECT gets 200 and then raw tunnelled bytes; other requests have their head sent
      // upstream unchanged, absolute target included, which Upstream's serveOn cuts back to a
      // path.
      net::write(*client, net::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    } else {
      net::write(*upstream, net::buffer(head), ec);
    }
    // Copies until a read or write fails, then shuts down both sockets so the blocking read in the
    // other direction ends as well.
    auto pipe = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
      char buf[65536];
      boost::system::error_code e;
      for (;;) {
        auto n = from->read_some(net::buffer(buf), e);
        if (e || !net::write(*to, net::buffer(buf, n), e) || e) break;
      }
      to->shutdown(tcp::socket::shutdown_both, e);
      from->shutdown(tcp::socket::shutdown_both, e);
    };
    // Upstream-to-client runs on a second thread and client-to-upstream on this one; the join
    // comes before untracking so the destructor still sees both sockets.
    std::thread back(pipe, upstream, client);
    pipe(client, upstream);
    back.join();
    track(upstream->native_handle(), false);
    track(client->native_handle(), false);
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
  std::mutex mu_;
  std::map<std::string, int> map_;
  std::vector<std::string> seen_;
  std::vector<int> fds_;
};

// Sets environment variables for one scope.
class EnvVars {
 public:
  // For each name, the old value (or its absence) is saved before the new value is set; the
  // destructor puts the saved values back. A nested EnvVars is destroyed first, so the outer
  // values return.
  EnvVars(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k, v.c_str(), 1);
    }
  }
  ~EnvVars() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace fake
