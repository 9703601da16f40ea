/*
 * Checks the local server's routing, common response headers, page and icon serving, keep-alive,
 * port fallback and connection handling. ServerTest starts a server with startServer and talks to
 * it through test::get and test::request, or through raw sockets where the exact bytes matter. The
 * Slot tests call helpers that pull an address out of a fixed-width slot and write it into the
 * page. Port and concurrency tests start their own servers, some with a custom handler wrapped
 * around newMux, and close the listener themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "client.hpp"
#include "server/page.hpp"
#include "server/server.hpp"

using namespace std::chrono_literals;
using kavelin::kFirstPort;
using kavelin::kLastPort;

namespace {

// Every response checked here must carry these exact values, errors and preflights included.
const std::vector<std::pair<std::string, std::string>> kBase = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS"},
    {"Access-Control-Expose-Headers", "X-Tovik-Server, Content-Length, Content-Type"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Embedder-Policy", "credentialless"},
    {"Cross-Origin-Resource-Policy", "cross-origin"},
    {"Cache-Control", "no-store"},
    {"X-Tovik-Server", "App"},
    {"X-Tovik-App", "KavelinApp"},
};

// Tags each failure with the request and the header name so the failing case among many is easy to
// find.
void expectBaseHeaders(const test::Reply& r, const std::string& what) {
  for (const auto& [k, v] : kBase) EXPECT_EQ(r.header(k), v) << what << ": " << k;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = kavelin::startServer();
    ASSERT_TRUE(started_.listener) << started_.error;
    port_ = started_.port;
  }
  void TearDown() override {
    // Guarded because SetUp may have stopped without a listener.
    if (started_.listener) started_.listener->close();
  }
  kavelin::ServerStart started_;
  int port_ = 0;
};

TEST_F(ServerTest, RoutesAnswerWithBaseHeaders) {
  struct Case {
    std::string method, target;
    int status;
    std::string type, body;
  };
  // OPTIONS answers 204 on any path. Routes are case-sensitive, so /Index.html is 404. A 404 body
  // shows the path percent-decoded and without its query, so '/a%20b?x=1' reads 'Not found: /a b'.
  // Bare /agnes is not an Agnes route, and missing keys are reported as JSON.
  const std::vector<Case> cases = {
      {"GET", "/__tovik_ping", 200, "text/plain; charset=utf-8", "ok"},
      {"POST", "/__tovik_ping", 200, "text/plain; charset=utf-8", "ok"},
      {"OPTIONS", "/__tovik_ping", 204, "", ""},
      {"OPTIONS", "/no/such/path", 204, "", ""},
      {"GET", "/nope", 404, "text/plain; charset=utf-8", "Not found: /nope"},
      {"POST", "/Index.html", 404, "text/plain; charset=utf-8", "Not found: /Index.html"},
      {"GET", "/a%20b?x=1", 404, "text/plain; charset=utf-8", "Not found: /a b"},
      {"GET", "/clip?u=x", 400, "text/plain; charset=utf-8", "Missing ?url="},
      {"GET", "/agnes/v1/x", 401, "application/json", R"({"error":{"message":"No Agnes API key was sent."}})"},
      {"POST", "/pexels?q=cat", 401, "application/json",
       R"({"error":"No Pexels key yet. Paste your free Pexels key in the Studio Stock panel."})"},
      {"GET", "/agnes", 404, "text/plain; charset=utf-8", "Not found: /agnes"},
  };
  for (const auto& c : cases) {
    auto what = c.method + " " + c.target;
    auto r = test::request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << what;
    expectBaseHeaders(r, what);
    // An empty type or body in a case means that field is not checked.
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << what;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << what;
    }
    // A 204 must never carry a body.
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty()) << what;
    }
  }
}

TEST_F(ServerTest, PagePathsServeTheSameDocument) {
  auto root = test::get(port_, "/");
  ASSERT_EQ(root.status, 200);
  expectBaseHeaders(root, "GET /");
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  // The advertised length must equal the bytes actually received.
  EXPECT_EQ(root.header("Content-Length"), std::to_string(root.body.size()));
  EXPECT_EQ(root.body, kavelin::pageBytes());
  EXPECT_NE(root.body.find("<html"), std::string::npos);
  // Both aliases must return byte for byte the same document as '/'.
  for (const char* p : {"/index.html", "/kavelin.html"}) {
    auto r = test::get(port_, p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, root.body) << p;
  }
}

TEST_F(ServerTest, HeadOfPageHasLengthAndNoBody) {
  // Read raw bytes: a lenient client would hide a body sent after HEAD.
  test::net::io_context ioc;
  test::tcp::socket s(ioc);
  s.connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  std::string req = "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  test::net::write(s, test::net::buffer(req));
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  // Appends before testing ec so bytes from the last read, which may arrive together with eof, are
  // not lost.
  for (;;) {
    auto n = s.read_some(test::net::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  auto end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(all.size(), end + 4) << "HEAD must not send a body";
  // The length is that of the page a GET would send, even though no body is sent.
  EXPECT_NE(all.find("Content-Length: " + std::to_string(kavelin::pageBytes().size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ServerTest, IconIsServed) {
  auto r = test::get(port_, "/favicon.ico");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/x-icon");
  expectBaseHeaders(r, "icon");
  // At least 6 bytes are required, so the 4-byte prefix comparison cannot run past the end.
  ASSERT_GE(r.body.size(), 6u);
  EXPECT_EQ(r.body.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_EQ(r.body, std::string(kavelin::iconBytes()));
}

TEST_F(ServerTest, KeepAliveConnectionServesSeveralRequests) {
  test::net::io_context ioc;
  test::tcp::socket s(ioc);
  s.connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  // One flat_buffer is kept across reads because bytes left over after one response may belong to
  // the next.
  test::beast::flat_buffer buf;
  // Three requests share one socket; the 404 in the middle must not close the connection.
  for (const char* target : {"/__tovik_ping", "/missing", "/__tovik_ping"}) {
    test::http::request<test::http::empty_body> req{test::http::verb::get, target, 11};
    req.set(test::http::field::host, "127.0.0.1");
    test::http::write(s, req);
    test::http::response<test::http::string_body> res;
    test::http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), std::string(target) == "/missing" ? 404 : 200) << target;
  }
}

TEST(Slot, Cleaning) {
  const std::string hashes(200, '#');
  struct Case {
    std::string slot, address;
  };
  // After the marker, the address is what follows, trimmed of spaces and trailing '#' padding, so
  // all '#' gives an empty address. Without the marker the whole slot is trimmed the same way, and
  // a lone 'QZSRV' is returned as it is.
  const std::vector<Case> cases = {
      {"QZSRV|" + hashes, ""},
      {"QZSRV|https://a.example" + std::string(183, '#'), "https://a.example"},
      {"QZSRV|  https://a.example  ####", "https://a.example"},
      {"##https://b.example##", "https://b.example"},  // no marker: used as it is, less "#" and spaces
      {"QZSRV", "QZSRV"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kavelin::cleanSlot(c.slot), c.address) << c.slot;
}

TEST(Slot, DefaultBuildHasNoAddressAndFullWidth) {
  auto slot = kavelin::serverSlot();
  // The default slot is the marker plus padding, exactly kSlotSize characters, which yields no
  // address.
  ASSERT_EQ(slot.size(), kavelin::kSlotSize);
  EXPECT_EQ(slot.substr(0, 6), "QZSRV|");
  EXPECT_EQ(kavelin::serverAddress(), "");
  // Both finds give the same position only if the first BUILTIN_SERVER line in the page is the
  // empty one.
  EXPECT_EQ(kavelin::pageBytes().find("const BUILTIN_SERVER = '';"),
            std::string(kavelin::pageBytes()).find("const BUILTIN_SERVER = '"));
}

TEST(Slot, AddressIsWrittenIntoTheFirstLineOnly) {
  const std::string line = "const BUILTIN_SERVER = '';";
  const std::string page = "<script>\n" + line + "\nx=1;\n" + line + "\n</script>";
  struct Case {
    std::string address, expectLine;
  };
  const std::vector<Case> cases = {
      {"https://srv.example///", "const BUILTIN_SERVER = 'https://srv.example';"},
      {"https://srv.example/a'b<c>d\\e", "const BUILTIN_SERVER = 'https://srv.example/abcde';"},
      {"https://srv.example/x/", "const BUILTIN_SERVER = 'https://srv.example/x';"},
  };
  for (const auto& c : cases) {
    auto out = kavelin::preparePage(page, c.address);
    EXPECT_EQ(out, "<script>\n" + c.expectLine + "\nx=1;\n" + line + "\n</script>") << c.address;
  }
  // An empty address, or a page without the line, leaves the page unchanged.
  EXPECT_EQ(kavelin::preparePage(page, ""), page);
  EXPECT_EQ(kavelin::preparePage("<p>no line</p>", "https://srv.example"), "<p>no line</p>");
}

TEST(Ports, FallsBackToTheFirstFreePortAndFailsWhenAllAreTaken) {
  test::net::io_context ioc;
  std::vector<std::unique_ptr<test::tcp::acceptor>> held;
  auto hold = [&](int port) {
    auto a = std::make_unique<test::tcp::acceptor>(ioc);
    test::tcp::endpoint ep(test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    a->open(ep.protocol());
    // reuse_address lets the test bind ports that are still in TIME_WAIT from earlier tests.
    a->set_option(test::tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    a->bind(ep, ec);
    // Another program on this machine may hold the port already: taken is taken.
    if (ec == test::net::error::address_in_use) return;
    if (ec) throw boost::system::system_error(ec);
    a->listen();
    held.push_back(std::move(a));
  };
  // Holds every port below kLastPort, so the server must skip them all and land on kLastPort.
  for (int p = kFirstPort; p < kLastPort; ++p) hold(p);

  auto s = kavelin::startServer();
  ASSERT_TRUE(s.listener) << s.error;
  EXPECT_EQ(s.port, kLastPort);
  EXPECT_EQ(test::get(s.port, "/__tovik_ping").body, "ok");
  s.listener->close();

  // With kLastPort held too, startServer returns no listener, port 0, and an error naming the
  // address it tried.
  hold(kLastPort);
  auto none = kavelin::startServer();
  EXPECT_FALSE(none.listener);
  EXPECT_EQ(none.port, 0);
  EXPECT_NE(none.error.find("127.0.0.1:8799"), std::string::npos) << none.error;
}

TEST(Ports, ClosedListenerRefusesNewConnections) {
  auto s = kavelin::startServer();
  ASSERT_TRUE(s.listener);
  int port = s.port;
  s.listener->close();
  test::net::io_context ioc;
  test::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  // A connect error shows that nothing accepts on the port after close.
  EXPECT_TRUE(ec) << "still accepting after close";
}

// A handler that streams slowly must not hold up the ping, nor must idle
// clients that never finish their headers.
TEST(Concurrency, SlowStreamsAndIdleClientsDoNotDelayThePing) {
  // Stream threads may still be between writes when the test returns, so
  // the handler owns what it reads.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto mux = kavelin::newMux();
  // stop and mux are captured by value, so handler threads keep them alive after the test returns.
  // Only /slow is handled here; every other path goes to the normal routes.
  auto handler = [stop, mux](kavelin::Request& r, kavelin::ResponseWriter& w) {
    if (r.path != "/slow") return mux(r, w);
    w.writeHeader(200);
    while (!*stop && w.write(std::string(16, 'x'))) std::this_thread::sleep_for(20ms);
  };
  auto s = kavelin::startServerOn(kFirstPort, kLastPort, handler);
  ASSERT_TRUE(s.listener) << s.error;

  test::net::io_context ioc;
  std::vector<std::unique_ptr<test::tcp::socket>> streams, idle;
  // Opens 24 streaming connections and 24 connections cut off inside a header name, all of which
  // stay open while the ping is sent.
  for (int i = 0; i < 24; ++i) {
    auto sock = std::make_unique<test::tcp::socket>(ioc);
    sock->connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
    std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    test::net::write(*sock, test::net::buffer(req));
    streams.push_back(std::move(sock));
    auto half = std::make_unique<test::tcp::socket>(ioc);
    half->connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
    test::net::write(*half, test::net::buffer(std::string("GET / HTTP/1.1\r\nHo")));
    idle.push_back(std::move(half));
  }
  // Every stream has started before the ping goes out.
  for (auto& sock : streams) {
    char c;
    sock->read_some(test::net::buffer(&c, 1));
  }
  auto t0 = std::chrono::steady_clock::now();
  auto r = test::get(s.port, "/__tovik_ping");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.body, "ok");
  // The ping must still be answered within 2 s while all 48 connections are held open.
  EXPECT_LT(took, 2s);
  *stop = true;
  s.listener->close();
}

TEST(Concurrency, IdleConnectionIsDroppedAfterTheHeaderTimeout) {
  // The fourth argument sets a 200 ms header timeout. A request line with no end of headers must
  // then make the server hang up, which the client sees as eof.
  auto s = kavelin::startServerOn(kFirstPort, kLastPort, kavelin::newMux(), 200ms);
  ASSERT_TRUE(s.listener);
  test::net::io_context ioc;
  test::tcp::socket sock(ioc);
  sock.connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
  test::net::write(sock, test::net::buffer(std::string("GET / HTTP/1.1\r\n")));
  char c;
  boost::system::error_code ec;
  sock.read_some(test::net::buffer(&c, 1), ec);  // returns when the server hangs up
  EXPECT_EQ(ec, test::net::error::eof);
  s.listener->close();
}

}  // namespace
