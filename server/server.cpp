#include "server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <limits>
#include <future>
#include <thread>

#include "page.hpp"
#include "proxies.hpp"

namespace kavelin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Time a client has to deliver a complete request header; it applies only to the header read.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(30);

// Answers straight onto the connection's socket, so a long stream never
// waits in a buffer and a slow reader slows its writer.
class ConnWriter final : public ResponseWriter {
 public:
  // head suppresses the body for HEAD requests; closeAfter adds "Connection: close" to the answer.
  ConnWriter(beast::tcp_stream& stream, bool head, bool closeAfter)
      : stream_(stream), head_(head), closeAfter_(closeAfter) {}

  Headers& header() override { return headers_; }
  [[nodiscard]] bool headerSent() const override { return sent_; }
  [[nodiscard]] bool failed() const { return gone_; }
  // False when the socket failed or fewer bytes were written than Content-Length promised;
  // serveConnection then closes the connection rather than reusing it.
  [[nodiscard]] bool cleanEnd() const { return !gone_ && !lengthShort(); }

  void writeHeader(int status) override {
    if (sent_) return;
    sent_ = true;
    // HEAD answers and the statuses that carry no body by HTTP rules send none; later writes are
    // accepted and discarded.
    noBody_ = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    // A Content-Length the handler set is taken as the framing; an unparseable value reads as 0.
    // Without one, a body-bearing answer is sent chunked.
    if (auto cl = headers_.get("Content-Length")) {
      declared_ = std::strtoull(cl->c_str(), nullptr, 10);
      hasLength_ = true;
    } else if (!noBody_) {
      chunked_ = true;
      headers_.set("Transfer-Encoding", "chunked");
    }
    if (closeAfter_) headers_.set("Connection", "close");
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += std::string(http::obsolete_reason(static_cast<http::status>(status)));
    head += "\r\n";
    for (const auto& [k, v] : headers_.all()) head += k + ": " + v + "\r\n";
    head += "\r\n";
    send(net::buffer(head));
  }

  bool write(std::string_view data) override {
    // Writing before any status implies 200.
    if (!sent_) writeHeader(200);
    if (gone_) return false;
    if (noBody_ || data.empty()) return true;
    if (hasLength_) {
      // Never send more than promised: the connection would stay usable but
      // the next answer would be corrupted.
      if (written_ >= declared_) return true;
      // E.g. declared 10, written 8, a 5-byte write sends only 2 bytes and still reports success.
      if (data.size() > declared_ - written_) data = data.substr(0, declared_ - written_);
    }
    written_ += data.size();
    if (!chunked_) return send(net::buffer(data.data(), data.size()));
    char size[24];
    // Each chunk is a hex size line, the data and a CRLF; 300 bytes start with "12c\r\n".
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::array<net::const_buffer, 3> bufs{net::buffer(size, static_cast<std::size_t>(n)),
                                          net::buffer(data.data(), data.size()), net::buffer("\r\n", 2)};
    return send(bufs);
  }

  // Probes the socket without consuming anything: a one-byte peek that would block means the
  // client is still connected, and any error, end of stream included, marks it gone for good.
  bool clientGone() override {
    if (gone_) return true;
    auto& sock = stream_.socket();
    boost::system::error_code ec, mode;
    // Non-blocking only for the peek, so an idle client does not stall the check; the blocking
    // mode is restored right after.
    sock.non_blocking(true, mode);
    char c;
    sock.receive(net::buffer(&c, 1), tcp::socket::message_peek, ec);
    sock.non_blocking(false, mode);
    if (ec == net::error::would_block || ec == net::error::try_again) return false;
    if (ec) gone_ = true;  // eof or reset
    return gone_;
  }

  // Must run after the handler returns. An answer that never started becomes an empty 200 with
  // Content-Length 0, and a chunked body is closed with the zero-length chunk.
  void finish() {
    if (!sent_) {
      if (!headers_.has("Content-Length")) headers_.set("Content-Length", "0");
      writeHeader(200);
    }
    if (chunked_ && !gone_) send(net::buffer("0\r\n\r\n", 5));
  }

 private:
  [[nodiscard]] bool lengthShort() const { return hasLength_ && !noBody_ && written_ < declared_; }

  template <class Buffers>
  bool send(const Buffers& b) {
    // After the first failed write every later send is skipped.
    if (gone_) return false;
    boost::system::error_code ec;
    net::write(stream_, b, ec);
    if (ec) gone_ = true;
    return !gone_;
  }

  beast::tcp_stream& stream_;
  Headers headers_;
  bool head_, closeAfter_;
  bool sent_ = false, noBody_ = false, chunked_ = false, hasLength_ = false, gone_ = false;
  unsigned long long declared_ = 0, written_ = 0;
};

void splitTarget(const std::string& target, Request& r) {
  std::string_view t = target;
  // Absolute form ("http://host/path") is legal in a request line.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto slash = t.find('/', t.find("//") + 2);
    // An absolute target with nothing after the host is treated as "/".
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  r.path = percentDecode(t.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
}

// Closing with unread request bytes would reset the connection and could
// destroy the answer before the client reads it: stop sending, then drop
// what still arrives for a moment before closing.
void lingerAndDrop(net::io_context& ioc, beast::tcp_stream& stream, beast::flat_buffer& buf) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  buf.clear();
  // Reads are discarded for at most two seconds; the loop ends on end of stream, any error or the
  // timeout.
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 65536> sink;
  while (!ec) {
    // Each read runs the connection's private context until this one completion fires, then
    // restarts it so it can run again.
    stream.async_read_some(net::buffer(sink), [&](boost::system::error_code e, std::size_t) { ec = e; });
    ioc.run();
    ioc.restart();
  }
  stream.socket().close(ec);
}

// Runs on its own thread with a context no other connection uses, driving each async call to
// completion synchronously with run and restart.
void serveConnection(std::shared_ptr<net::io_context> ioc, tcp::socket socket, Handler handler,
                     std::chrono::milliseconds headerTimeout) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The header may take up to 1 MiB.
    parser.header_limit(1 << 20);
    // Each handler bounds the body it reads; a large one must not fail the header.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    stream.expires_after(headerTimeout);
    // The deadline covers only this read; it is cleared afterwards so the handler's body reads and
    // answer writes are not cut off by it.
    http::async_read_header(stream, buf, parser, [&](boost::system::error_code e, std::size_t) { ec = e; });
    ioc->run();
    ioc->restart();
    stream.expires_never();
    // A timeout, end of stream between requests or a malformed header all close the connection.
    if (ec) break;

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    splitTarget(req.target, req);
    for (const auto& f : msg)
      req.headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size()));
    boost::system::error_code lec;
    // The local port is kept so hostHeaderOk can compare it with the port in Host.
    req.localPort = stream.socket().local_endpoint(lec).port();
    bool bodyBroken = false;
    bool bodyTaken = false;
    // Reads the whole body once; a second call, or one after readBodyUpTo, gives nullopt. A body
    // over limit or a read error marks the body broken so the connection is closed afterwards.
    req.readBody = [&](std::size_t limit) -> std::optional<std::string> {
      if (bodyTaken) return std::nullopt;
      bodyTaken = true;
      boost::system::error_code rec;
      if (!parser.is_done()) {
        parser.body_limit(limit);
        http::read(stream, buf, parser, rec);
      }
      if (rec || parser.get().body().size() > limit) {
        bodyBroken = true;
        return std::nullopt;
      }
      return std::move(parser.get().body());
    };
    // Reads until the body ends or at least limit bytes are held, then cuts the body to limit;
    // whatever stays unread is dropped later by lingerAndDrop.
    req.readBodyUpTo = [&](std::size_t limit) -> std::optional<std::string> {
      if (bodyTaken) return std::nullopt;
      bodyTaken = true;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      boost::system::error_code rec;
      while (!parser.is_done() && parser.get().body().size() < limit) {
        http::read_some(stream, buf, parser, rec);
        if (rec) {
          bodyBroken = true;
          return std::nullopt;
        }
      }
      auto& body = parser.get().body();
      if (body.size() > limit) body.resize(limit);
      return std::move(body);
    };

    // Beast derives keep-alive from the HTTP version and the Connection header.
    bool keepAlive = msg.keep_alive();
    ConnWriter w(stream, req.method == "HEAD", !keepAlive);
    handler(req, w);
    w.finish();
    // An unread body would be taken for the next request: close instead.
    if (!bodyBroken && !parser.is_done()) {
      lingerAndDrop(*ioc, stream, buf);
      return;
    }
    // A connection is reused only when keep-alive was asked for, the answer is complete and the
    // request body is intact.
    if (!keepAlive || !w.cleanEnd() || bodyBroken) break;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

// The acceptor runs on ioc_ on one thread; each accepted socket is bound to a new context handed
// to its connection's thread.
class AsioListener final : public Listener, public std::enable_shared_from_this<AsioListener> {
 public:
  AsioListener(Handler h, std::chrono::milliseconds headerTimeout)
      : acceptor_(ioc_), handler_(std::move(h)), headerTimeout_(headerTimeout) {}

  ~AsioListener() override {
    close();
    if (thread_.joinable()) thread_.join();
  }

  // Binds only to 127.0.0.1. On any failure the acceptor is closed and the error returned;
  // startServerOn then discards this listener.
  boost::system::error_code listen(int port) {
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (ec) return ec;
#ifndef _WIN32
    // On Windows this option would let us take a port another program holds.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    // Bind and listen are attempted only while every earlier step succeeded, the reuse option
    // included.
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignore;
      acceptor_.close(ignore);
    }
    port_ = port;
    return ec;
  }

  // Must follow a successful listen; the first accept is queued before the thread starts, so run
  // has work and does not return at once.
  void start() {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Runs its body once, guarded by the mutex. The acceptor is closed on ioc_'s own thread and the
  // call waits until that is done; the cancelled pending accept then sees a closed acceptor and
  // does not re-arm, so ioc_.run returns and the destructor's join can finish.
  void close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    // Without a running thread nothing would execute the posted close, so waiting on it would
    // never end.
    if (!thread_.joinable()) return;
    std::promise<void> done;
    net::post(ioc_, [this, &done] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }

  [[nodiscard]] int port() const override { return port_; }

 private:
  void accept() {
    // Each connection gets its own context and thread, so one long stream or
    // slow client never holds up another request.
    auto connCtx = std::make_shared<net::io_context>();
    acceptor_.async_accept(*connCtx, [this, connCtx](boost::system::error_code ec, tcp::socket s) {
      // After close the cancelled accept lands here and stops the accept loop.
      if (!acceptor_.is_open()) return;
      if (!ec) {
        // Each connection thread gets its own copy of the handler and is detached, so requests in
        // flight keep running after close.
        std::thread(serveConnection, connCtx, std::move(s), handler_, headerTimeout_).detach();
      } else {
        // Out of descriptors and the like: wait a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      accept();
    });
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::chrono::milliseconds headerTimeout_;
  std::thread thread_;
  std::mutex closeMu_;
  bool closed_ = false;
  int port_ = 0;
};

}  // namespace

// Ports are tried in order and the first that binds wins. If all fail, error holds the last
// failure and listener stays null; a range with firstPort above lastPort returns an empty result.
ServerStart startServerOn(int firstPort, int lastPort, Handler handler, std::chrono::milliseconds headerTimeout) {
  ServerStart out;
  for (int port = firstPort; port <= lastPort; ++port) {
    auto l = std::make_shared<AsioListener>(handler, headerTimeout);
    auto ec = l->listen(port);
    if (ec) {
      out.error = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + ec.message();
      continue;
    }
    l->start();
    out.listener = l;
    out.port = port;
    out.error.clear();
    return out;
  }
  return out;
}

ServerStart startServerOn(int firstPort, int lastPort, Handler handler) {
  return startServerOn(firstPort, lastPort, std::move(handler), kReadHeaderTimeout);
}

ServerStart startServer() { return startServerOn(kFirstPort, kLastPort, newMux()); }

// Applied to every answer before routing, refusals included.
void baseHeaders(ResponseWriter& w) {
  auto& h = w.header();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Headers", "*");
  h.set("Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS");
  h.set("Access-Control-Expose-Headers", "X-Tovik-Server, Content-Length, Content-Type");
  h.set("Cross-Origin-Opener-Policy", "same-origin");
  h.set("Cross-Origin-Embedder-Policy", "credentialless");
  h.set("Cross-Origin-Resource-Policy", "cross-origin");
  h.set("Cache-Control", "no-store");
  h.set("X-Tovik-Server", "App");
  h.set("X-Tovik-App", "KavelinApp");
}

// Setting Content-Length keeps ConnWriter from chunking; an empty contentType falls back to UTF-8
// plain text.
void simple(ResponseWriter& w, int status, std::string_view body, std::string_view contentType) {
  w.header().set("Content-Type", contentType.empty() ? std::string_view("text/plain; charset=utf-8") : contentType);
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
}

static void serveBytes(ResponseWriter& w, std::string_view type, std::string_view bytes) {
  w.header().set("Content-Type", type);
  w.header().set("Content-Length", std::to_string(bytes.size()));
  w.writeHeader(200);
  w.write(bytes);
}

bool hostHeaderOk(const Request& r) {
  auto host = r.headers.get("Host");
  if (!host) return false;
  std::string_view h = *host, port;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h != "127.0.0.1" && !iequals(h, "localhost")) return false;
  return port.empty() || port == std::to_string(r.localPort);
}

Handler newMux() {
  return [](Request& r, ResponseWriter& w) {
    baseHeaders(w);
    // A page elsewhere can reach us under its own name through DNS rebinding;
    // only requests that name this machine are answered.
    if (!hostHeaderOk(r)) return simple(w, 403, "Kavelin only answers requests addressed to 127.0.0.1 or localhost.");
    // Preflight requests get 204 with the base headers and no body.
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    const std::string& p = r.path;
    if (p == "/__tovik_ping") return simple(w, 200, "ok");
    if (p == "/clip") return handleClip(r, w);
    if (p.starts_with("/agnes/")) return handleAgnes(r, w);
    if (p == "/pexels") return handlePexels(r, w);
    // Three paths serve the same prepared page.
    if (p == "/" || p == "/index.html" || p == "/kavelin.html")
      return serveBytes(w, "text/html; charset=utf-8", pageBytes());
    if (p == "/favicon.ico") return serveBytes(w, "image/x-icon", iconBytes());
    simple(w, 404, "Not found: " + p);
  };
}

}  // namespace kavelin
