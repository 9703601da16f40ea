/*
 * Drives the local server's /clip route end to end against fake upstreams. Each fixture starts a
 * server on the first free port in the configured range, blanks the proxy variables and points
 * SSL_CERT_FILE at the test CA so loopback TLS upstreams verify. Requests go out through
 * test::request or raw sockets, and each test checks both the reply and what the fake upstream or
 * fake forward proxy recorded. Allow-listed hostnames reach loopback only when proxy_ maps them to
 * ports and useProxy exports the proxy URL, so its returned EnvVars must outlive those requests.
 * ClipStreamTest reuses the fixture with one upstream that streams a huge body, to test
 * back-pressure and cancellation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client.hpp"
#include "fakes.hpp"
#include "server/config.hpp"
#include "server/url.hpp"
#include "server/server.hpp"

using namespace std::chrono_literals;

namespace {

// The local server with a clean proxy environment and the test CA trusted.
class ProxyTest : public ::testing::Test {
 protected:
  // Binds the first free port in the kFirstPort..kLastPort range with the full route table; if
  // none binds, the assert shows the error and stops the test before port_ is set.
  void SetUp() override {
    started_ = kavelin::startServerOn(kavelin::kFirstPort, kavelin::kLastPort, kavelin::newMux());
    ASSERT_TRUE(started_.listener) << started_.error;
    port_ = started_.port;
  }
  void TearDown() override { started_.listener->close(); }

  test::Reply get(const std::string& target, const std::map<std::string, std::string>& extra = {}) {
    return test::request(port_, "GET", target, extra);
  }
  // The upstream URL is query-escaped so its own '?', '&' and '#' stay inside the url parameter
  // instead of splitting the server's query; ClipStreamsPicturesFromAnyHttpsHost relies on this
  // for '?size=2#frag'.
  static std::string clip(const std::string& url) { return "/clip?url=" + kavelin::queryEscape(url); }

  // Allow-listed and other names served by loopback upstreams through the proxy.
  void routeThroughProxy(const std::vector<std::pair<std::string, int>>& names) {
    // Each key is host:port as the proxy sees it, mapped to a loopback port; the mapping only
    // matters once useProxy has exported the proxy URL.
    for (const auto& [name, port] : names) proxy_.map(name, port);
  }

  // Proxy variables are blanked in both lower and upper case, because either spelling may be read,
  // so requests go direct unless a test opts in.
  fake::EnvVars env_{{"SSL_CERT_FILE", fake::TestCA::get().caFile.string()},
                     {"http_proxy", ""},
                     {"https_proxy", ""},
                     {"HTTP_PROXY", ""},
                     {"HTTPS_PROXY", ""},
                     {"NO_PROXY", ""},
                     {"no_proxy", ""}};
  fake::Proxy proxy_;
  kavelin::ServerStart started_;
  int port_ = 0;
};

// Sets both http_proxy and https_proxy to the fake proxy's URL; the caller keeps the returned
// object alive for as long as requests should pass through it.
std::unique_ptr<fake::EnvVars> useProxy(const fake::Proxy& p) {
  return std::make_unique<fake::EnvVars>(
      std::initializer_list<std::pair<const char*, std::string>>{{"http_proxy", p.url()}, {"https_proxy", p.url()}});
}

TEST_F(ProxyTest, ClipRefusals) {
  fake::Upstream tls(true);
  tls.onRequest([](const fake::Req& r, fake::Conn& c) {
    // '/Upper' sends an image type in mixed case and is still refused, so the type check is
    // case-sensitive; the 404 body must not leak, as the server answers only 'Upstream said 404'.
    if (r.path == "/page.html") c.respond(200, {{"Content-Type", "text/html"}}, "<html>");
    else if (r.path == "/untyped") c.respond(200, {}, "data");
    else if (r.path == "/Upper") c.respond(200, {{"Content-Type", "Image/PNG"}}, "data");
    else c.respond(404, {{"Content-Type", "text/plain"}}, "secret upstream text");
  });
  // A port nobody listens on.
  int closedPort;
  {
    fake::Upstream gone;
    // Only the number is kept; the listener is gone once the block ends, so a connect to
    // closedPort fails.
    closedPort = gone.port();
  }
  struct Case {
    std::string target;
    int status;
    std::string body;  // exact, or the start of the body when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"/clip", 400, "Missing ?url="},
      {"/clip?url=", 400, "Missing ?url="},
      {"/clip?other=1", 400, "Missing ?url="},
      {clip("ftp://videos.pexels.com/a.mp4"), 400, "Only http/https links can be fetched."},
      {clip("just words"), 400, "Only http/https links can be fetched."},
      {clip("https://"), 400, "Only http/https links can be fetched."},
      {clip("http://bad host/x"), 400, "Only http/https links can be fetched."},
      {clip("http://example.org/a.mp4"), 403, "Host not allowed by the Kavelin proxy: example.org"},
      {clip("http://notpexels.com/a.mp4"), 403, "Host not allowed by the Kavelin proxy: notpexels.com"},
      {clip("http://127.0.0.1:" + std::to_string(tls.port()) + "/a.png"), 403,
       "Host not allowed by the Kavelin proxy: 127.0.0.1"},
      {clip("https://127.0.0.1:" + std::to_string(closedPort) + "/a.png"), 502, "Could not download the clip: *"},
      {clip(tls.origin() + "/missing.png"), 404, "Upstream said 404"},
      {clip(tls.origin() + "/page.html"), 403, "That link is not a picture or a clip."},
      {clip(tls.origin() + "/untyped"), 403, "That link is not a picture or a clip."},
      {clip(tls.origin() + "/Upper"), 403, "That link is not a picture or a clip."},
  };
  // Every refusal, whatever its status, is expected as UTF-8 plain text with the app marker
  // header.
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.header("X-Tovik-App"), "KavelinApp") << c.target;
    // A trailing '*' means a prefix match. For 'Could not download the clip: *' the body must
    // start with the 29 characters before the star and be longer than the 30-character pattern, so
    // at least two characters of the connect error follow.
    if (c.body.ends_with('*')) {
      EXPECT_EQ(r.body.rfind(c.body.substr(0, c.body.size() - 1), 0), 0u) << c.target << ": " << r.body;
      EXPECT_GT(r.body.size(), c.body.size()) << "the error's own text follows";
    } else {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

TEST_F(ProxyTest, ClipStreamsPicturesFromAnyHttpsHost) {
  fake::Upstream tls(true);
  const std::string png = "\x89PNG\r\n\x1a\nfake picture bytes";
  tls.onRequest([&](const fake::Req&, fake::Conn& c) {
    c.respond(200, {{"Content-Type", "image/png"}, {"Accept-Ranges", "bytes"}, {"ETag", "\"x\""}}, png);
  });
  // localhost is on no allow list, yet https plus an image type let it through. The fragment is
  // dropped, the query is kept, and the X-Pexels-Key from the page must not be forwarded to this
  // host.
  auto r = get(clip(tls.origin("localhost") + "/a/b.png?size=2#frag"), {{"X-Pexels-Key", "pk-secret"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, png);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  // Content-Length is set from the upstream body and matches the 22 bytes of png.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(png.size()));
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("ETag"), "") << "only the named headers are copied";
  // Added by the server itself; the upstream sent no such header.
  EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "cross-origin");
  auto seen = tls.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/a/b.png");
  EXPECT_EQ(seen[0].query, "size=2");
  // The upstream sees the server's own user agent and a wildcard Accept, not the client's.
  EXPECT_EQ(seen[0].header("user-agent"), kavelin::kUserAgent);
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_EQ(seen[0].header("authorization"), "") << "the Pexels key must not reach other sites";
}

TEST_F(ProxyTest, AllowListedHostsOverHttpAndHttpsThroughTheProxy) {
  fake::Upstream plain, tls(true);
  auto answer = [](const fake::Req& r, fake::Conn& c) {
    // Allow-listed hosts skip the picture-or-clip test.
    c.respond(200, {{"Content-Type", "text/html"}}, "from " + r.header("host"));
  };
  plain.onRequest(answer);
  tls.onRequest(answer);
  // Port 80 keys serve the plain GETs and 443 keys the CONNECT tunnels. media.example.test is
  // mapped but must never be fetched, because the server refuses the host before asking the proxy.
  routeThroughProxy({{"videos.pexels.com:80", plain.port()},
                     {"media.example.test:80", plain.port()},
                     {"player.vimeo.com:443", tls.port()},
                     {"videos.pexels.com:443", tls.port()}});
  // Held to the end of the test so every request below goes through proxy_.
  auto viaProxy = useProxy(proxy_);

  auto r = get(clip("http://videos.pexels.com/v.mp4"), {{"X-Pexels-Key", "pk-1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "from videos.pexels.com");
  // For videos.pexels.com the key is forwarded as the authorization header, even over plain http.
  EXPECT_EQ(plain.requests().back().header("authorization"), "pk-1");

  r = get(clip("http://media.example.test/v.mp4"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Host not allowed by the Kavelin proxy: media.example.test");

  r = get(clip("https://player.vimeo.com/ext/1.mp4"), {{"X-Pexels-Key", "pk-2"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "from player.vimeo.com");
  EXPECT_EQ(tls.requests().back().header("authorization"), "") << "Vimeo is not Pexels";

  r = get(clip("https://videos.pexels.com/v.mp4"), {{"X-Pexels-Key", "pk-3"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tls.requests().back().header("authorization"), "pk-3");

  // Plain http goes to the proxy as an absolute-form GET and https as a CONNECT tunnel, and these
  // two entries are how the two paths are told apart.
  auto seen = proxy_.seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET http://videos.pexels.com/v.mp4"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "CONNECT player.vimeo.com:443"), seen.end());
}

TEST_F(ProxyTest, RangeAndHead) {
  fake::Upstream tls(true);
  const std::string whole = "0123456789abcdef";
  tls.onRequest([&](const fake::Req& r, fake::Conn& c) {
    // Only the exact range asked for gets a 206; any other request, including the GET behind the
    // HEAD below, gets all 16 bytes.
    if (r.header("range") == "bytes=4-7") {
      c.respond(206, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 4-7/16"}, {"Accept-Ranges", "bytes"}},
                whole.substr(4, 4));
    } else {
      c.respond(200, {{"Content-Type", "video/mp4"}}, whole);
    }
  });
  // The client's Range is forwarded, and the 206 status, Content-Range and the 4-byte length come
  // back unchanged.
  auto r = get(clip(tls.origin() + "/v.mp4"), {{"Range", "bytes=4-7"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "4567");
  EXPECT_EQ(r.header("Content-Range"), "bytes 4-7/16");
  EXPECT_EQ(r.header("Content-Length"), "4");

  // HEAD: headers of a GET, no body; read raw so a stray body would show.
  test::net::io_context ioc;
  test::tcp::socket s(ioc);
  s.connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  std::string req = "HEAD " + clip(tls.origin() + "/v.mp4") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
  test::net::write(s, test::net::buffer(req));
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  while (!ec) all.append(buf, s.read_some(test::net::buffer(buf), ec));
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
  EXPECT_NE(all.find("Content-Length: 16\r\n"), std::string::npos) << all;
  // If the blank line after the headers starts at position p, a reply without a body is exactly p
  // + 4 bytes long.
  EXPECT_EQ(all.size(), all.find("\r\n\r\n") + 4) << "HEAD must not send a body";
  // HEAD is sent upstream as a GET, which is why Content-Length 16 is that of the whole clip.
  EXPECT_EQ(tls.requests().back().method, "GET");
}

TEST_F(ProxyTest, Redirects) {
  fake::Upstream tls(true), plain;
  // "/r/N" redirects N more times, then answers with a clip.
  auto chain = [&](const fake::Req& r, fake::Conn& c) {
    if (r.path.starts_with("/r/")) {
      // '/r/8' answers after 8 redirects, from /r/7 down to /r/0, and '/r/9' needs 9, so the cases
      // below fix the limit at 8 followed redirects.
      int n = std::stoi(r.path.substr(3));
      if (n == 0) c.respond(200, {{"Content-Type", "video/mp4"}}, "clip after redirects");
      else c.respond(302, {{"Location", "/r/" + std::to_string(n - 1)}}, "");
    } else if (r.path == "/away") {
      c.respond(301, {{"Location", "https://other.example.test/x.mp4"}}, "");
    } else if (r.path == "/to-vimeo") {
      c.respond(302, {{"Location", "https://player.vimeo.com/r/0"}}, "");
    } else if (r.path == "/downgrade") {
      c.respond(302, {{"Location", "http://pics.example.test/a.png"}}, "");
    } else if (r.path == "/hop-up") {
      c.respond(307, {{"Location", "https://pics.example.test/r/0"}}, "");
    }
  };
  // Both upstreams run the same chain; which one answers depends on the port the proxy maps the
  // host to.
  tls.onRequest(chain);
  plain.onRequest(chain);
  // pics.example.test is on no allow list but is reachable over https; other.example.test appears
  // only as a redirect target.
  routeThroughProxy({{"videos.pexels.com:443", tls.port()},
                     {"player.vimeo.com:443", tls.port()},
                     {"pics.example.test:443", tls.port()},
                     {"pics.example.test:80", plain.port()},
                     {"other.example.test:443", tls.port()}});
  auto viaProxy = useProxy(proxy_);

  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  // '/away' shows that a redirect from a listed host to an unlisted one fails even over https.
  // '/downgrade' shows a redirect may not drop to http. '/hop-up' is refused up front, because its
  // first URL is plain http to an unlisted host.
  const std::vector<Case> cases = {
      {"https://videos.pexels.com/r/8", 200, "clip after redirects"},
      {"https://videos.pexels.com/r/9", 502, "Could not download the clip: too many redirects"},
      {"https://pics.example.test/r/8", 200, "clip after redirects"},
      {"https://pics.example.test/r/9", 502, "Could not download the clip: too many redirects"},
      {"https://videos.pexels.com/away", 502,
       "Could not download the clip: redirect to a host that is not allowed: other.example.test"},
      {"https://pics.example.test/downgrade", 502, "Could not download the clip: only https downloads"},
      {"http://pics.example.test/hop-up", 403, "Host not allowed by the Kavelin proxy: pics.example.test"},
  };
  for (const auto& c : cases) {
    auto r = get(clip(c.url));
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
  }

  // The Pexels key stays with Pexels when a clip redirects elsewhere.
  auto before = tls.requests().size();
  auto r = get(clip("https://videos.pexels.com/to-vimeo"), {{"X-Pexels-Key", "pk"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto seen = tls.requests();
  // Two requests: /to-vimeo at Pexels with the key, then /r/0 at player.vimeo.com, which answers
  // the clip directly without the key.
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before].header("authorization"), "pk");
  EXPECT_EQ(seen[before + 1].header("host"), "player.vimeo.com");
  EXPECT_EQ(seen[before + 1].header("authorization"), "");
}

// A slow page slows the download; a page that leaves ends it at once.
class ClipStreamTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    up_.onRequest([this](const fake::Req& r, fake::Conn& c) {
      // '/silent-head' never answers, '/silent-body' sends headers and then nothing, and any other
      // path streams 64 KiB pieces. Each branch bumps peerClosed_ once it sees the proxy drop the
      // connection.
      if (r.path == "/silent-head") {
        if (c.waitPeerClosed(10s)) ++peerClosed_;
        return;
      }
      // Content-Length 1073741824 equals 1 << 30, far more than any test reads.
      c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1073741824\r\n\r\n");
      if (r.path == "/silent-body") {
        if (c.waitPeerClosed(10s)) ++peerClosed_;
        return;
      }
      const std::string chunk(64 * 1024, 'v');
      while (sent_ < (1u << 30) && c.send(chunk)) sent_ += chunk.size();
      // Stopping short of 1 << 30 bytes can only mean a failed send, which is counted as the proxy
      // having closed the upstream.
      if (sent_ < (1u << 30)) ++peerClosed_;
    });
  }

  // Starts a clip request on a raw socket and reads `bytes` of the answer.
  std::unique_ptr<test::tcp::socket> startClip(const std::string& path, std::size_t bytes) {
    auto s = std::make_unique<test::tcp::socket>(ioc_);
    s->connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    std::string req = "GET " + clip(up_.origin() + path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\n\r\n";
    test::net::write(*s, test::net::buffer(req));
    // net::read blocks until exactly bytes arrive, headers included; zero skips reading for paths
    // that send no body.
    std::string got(bytes, '\0');
    if (bytes) test::net::read(*s, test::net::buffer(got));
    // Returned still open so the test decides when the page leaves.
    return s;
  }

  // Polls every 10 ms until cond holds or limit passes, then checks once more so a success right
  // at the deadline still counts.
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  fake::Upstream up_{true};
  test::net::io_context ioc_;
  // Written by the upstream's handler thread and read by the test thread, hence atomic.
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> peerClosed_{0};
};

TEST_F(ClipStreamTest, SlowReaderHoldsTheDownloadBack) {
  // Reads 1 MiB of the answer and then stops reading.
  auto s = startClip("/big.mp4", 1 << 20);
  // Nothing more is read: only socket buffers and one piece may fill.
  std::this_thread::sleep_for(1s);
  const std::size_t held = sent_;
  // The upstream had 1 GiB ready, so staying under 48 MiB after a full second shows its sending is
  // tied to the client's reading.
  EXPECT_LT(held, 48u << 20) << "the proxy buffered instead of holding the upstream back";
  // Reading on lets it go on.
  std::string more(8 << 20, '\0');
  // Reading 8 MiB frees buffer space, and the upstream must move past held within 5 s.
  test::net::read(*s, test::net::buffer(more));
  EXPECT_TRUE(waitFor([&] { return sent_ > held; }, 5s));
}

TEST_F(ClipStreamTest, PageLeavingClosesTheUpstream) {
  for (const char* path : {"/big.mp4", "/silent-body", "/silent-head"}) {
    int before = peerClosed_;
    // For /big.mp4, 256 KiB are read so streaming is under way; the silent paths send no body, so
    // nothing is read from them.
    auto s = startClip(path, std::string(path) == "/big.mp4" ? 256 * 1024 : 0);
    std::this_thread::sleep_for(200ms);  // the upstream has the request
    // Closing the client socket stands for the page leaving; each upstream branch must then see
    // its own connection closed within 3 s.
    s->close();
    EXPECT_TRUE(waitFor([&] { return peerClosed_ > before; }, 3s)) << path;
  }
}

TEST_F(ProxyTest, MediaConnectionsAreReused) {
  fake::Upstream tls(true);
  tls.onRequest([](const fake::Req&, fake::Conn& c) { c.respond(200, {{"Content-Type", "image/png"}}, "png"); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(clip(tls.origin() + "/a.png")).status, 200);
  // Three fetches from one host over a single accepted TLS connection show that the server keeps
  // upstream connections open between clips.
  EXPECT_EQ(tls.accepted.load(), 1);
}

}  // namespace
