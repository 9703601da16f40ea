/*
 * Checks URL parsing and resolution, query decoding, JSON string escaping, the host allow-list and
 * the choice of proxy from environment variables, then drives kavelin::Client against a
 * fake::Upstream on loopback. The client tests build a Client over makeTransport with different
 * limits, send requests made by getOf, and drain each answer by calling read until it stops
 * returning Data. The upstream handlers decide per path whether to stall, trickle, redirect or
 * echo. The upstream's counters and its request log serve as the evidence.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes.hpp"
#include "server/config.hpp"
#include "server/outgoing.hpp"
#include "server/proxies.hpp"
#include "server/url.hpp"

using namespace std::chrono_literals;

namespace {

// Case, a trailing dot and a leading dot are all accepted; names that only contain an allowed
// domain as a prefix or suffix are rejected, and so is the empty host.
TEST(HostCheck, AllowListAndLookAlikes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pexels.com", true},
      {"videos.pexels.com", true},
      {"a.b.c.vimeocdn.com", true},
      {"VIDEOS.Pexels.COM", true},
      {"videos.pexels.com.", true},
      {".pexels.com", true},
      {"image.pollinations.ai", true},
      {"notpexels.com", false},
      {"pexels.com.evil.net", false},
      {"xvimeo.com", false},
      {"example.org", false},
      {"", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(kavelin::hostAllowed(host), ok) << host;
  EXPECT_TRUE(kavelin::isPexelsHost("images.pexels.com"));
  EXPECT_FALSE(kavelin::isPexelsHost("player.vimeo.com"));
}

TEST(Urls, ParseAndResolve) {
  // The scheme is lower-cased but the host keeps its case; spaces in the path and query become
  // %20, and the fragment is dropped.
  auto u = kavelin::parseUrl("HTTPS://user@Media.Example.test:8443/a b/c.mp4?x=1&y=a b#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->hostname(), "Media.Example.test");
  EXPECT_EQ(u->effectivePort(), 8443);
  EXPECT_EQ(u->str(), "https://user@Media.Example.test:8443/a%20b/c.mp4?x=1&y=a%20b");
  EXPECT_EQ(kavelin::parseUrl("http://[::1]:80")->hostname(), "::1");
  // An empty path comes back as "/".
  EXPECT_EQ(kavelin::parseUrl("http://h")->str(), "http://h/");
  // Rejected: no scheme, a single slash, an empty host, port 99999 above 65535, a non-digit port,
  // a scheme starting with a digit, a space in the host, and a control character in the path.
  for (const char* bad : {"", "x", "http:/x", "http://", "http://h:99999/", "http://h:1x/", "1http://h/", "http://a b/",
                          "http://h/\n"})
    EXPECT_FALSE(kavelin::parseUrl(bad)) << bad;

  auto base = *kavelin::parseUrl("https://h.test/a/b/c?q=1");
  // From /a/b/c, "d" replaces c, "../d" goes up past b to /a/d, and dot segments above the root
  // stop at "/". A query alone keeps the path, and a fragment alone gives the base without the
  // fragment.
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"/x", "https://h.test/x"},
      {"d", "https://h.test/a/b/d"},
      {"../d?z", "https://h.test/a/d?z"},
      {"./../../../d", "https://h.test/d"},
      {"?n=2", "https://h.test/a/b/c?n=2"},
      {"//other.test/p", "https://other.test/p"},
      {"http://x.test/./y/../z", "http://x.test/z"},
      {"#f", "https://h.test/a/b/c?q=1"},
  };
  for (const auto& [ref, want] : refs) {
    auto r = kavelin::resolveUrl(base, ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(r->str(), want) << ref;
  }
}

TEST(Urls, QueryForms) {
  // firstValue returns the first "url" of the two; "+" decodes to a space; the bad escape %zz and
  // the key without '=' both give "".
  auto q = kavelin::parseQuery("url=http%3A%2F%2Fa.test%2Fx%3Fy%3D1&q=two+words&bad=%zz&url=second&empty");
  EXPECT_EQ(kavelin::firstValue(q, "url"), "http://a.test/x?y=1");
  EXPECT_EQ(kavelin::firstValue(q, "q"), "two words");
  EXPECT_EQ(kavelin::firstValue(q, "bad"), "");
  EXPECT_EQ(kavelin::firstValue(q, "empty"), "");
  // A space becomes "+", é becomes its UTF-8 bytes %C3%A9, and ~_.- stay as they are.
  EXPECT_EQ(kavelin::queryEscape("a b&c=d/é~_.-"), "a+b%26c%3Dd%2F%C3%A9~_.-");
}

TEST(Json, ErrorTextsStayValid) {
  EXPECT_EQ(kavelin::jsonString("plain"), "\"plain\"");
  EXPECT_EQ(kavelin::jsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
}

TEST(ProxyEnvironment, ChoosesTheProxyPerTarget) {
  fake::EnvVars env{{"HTTP_PROXY", "proxy.test:3128"},
                    {"http_proxy", ""},
                    {"HTTPS_PROXY", ""},
                    {"https_proxy", "http://secure.test:8080"},
                    {"NO_PROXY", ""},
                    {"no_proxy", "internal.test, .corp.test,only.test:8443"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://videos.pexels.com/x", "http://proxy.test:3128"},
      {"https://videos.pexels.com/x", "http://secure.test:8080"},
      {"http://internal.test/x", ""},
      {"http://a.internal.test/x", ""},
      {"http://b.corp.test/x", ""},
      {"https://only.test:8443/x", ""},
      {"https://only.test/x", "http://secure.test:8080"},
      {"http://127.0.0.1:9/x", ""},
      {"http://localhost:9/x", ""},
      {"http://[::1]:9/x", ""},
  };
  for (const auto& [url, proxy] : cases) EXPECT_EQ(kavelin::proxyFor(*kavelin::parseUrl(url)), proxy) << url;
  // "*" turns the proxy off for every target; the old value returns when all leaves scope.
  fake::EnvVars all{{"no_proxy", "*"}};
  EXPECT_EQ(kavelin::proxyFor(*kavelin::parseUrl("http://videos.pexels.com/x")), "");
}

// The parse result is dereferenced unchecked, so url must parse.
kavelin::OutgoingRequest getOf(const std::string& url) {
  kavelin::OutgoingRequest r;
  r.url = *kavelin::parseUrl(url);
  return r;
}

TEST(Client, TimeLimits) {
  fake::Upstream up;
  // /never sends nothing and waits up to 5 s for the client to close; /trickle promises 100 bytes
  // but sends one every 50 ms, about 5 s in all, so the 400 ms limit fires partway through the
  // body.
  up.onRequest([](const fake::Req& r, fake::Conn& c) {
    if (r.path == "/never") {
      c.waitPeerClosed(5s);
    } else if (r.path == "/trickle") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      for (int i = 0; i < 100 && c.send("x"); ++i) std::this_thread::sleep_for(50ms);
    }
  });
  auto media = kavelin::makeTransport({.headerTimeout = 300ms});
  kavelin::Client headers(media, {});
  auto t0 = std::chrono::steady_clock::now();
  auto r = headers.send(getOf(up.origin() + "/never"), {});
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.error, "timed out waiting for the answer's headers");
  // Finishing under 3 s shows the 300 ms header limit ended the wait, not the handler's 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // The whole-exchange limit covers the body too.
  kavelin::Client overall(kavelin::makeTransport({}), {.overall = 400ms});
  auto res = overall.send(getOf(up.origin() + "/trickle"), {});
  ASSERT_TRUE(res.answer) << res.error;
  std::string piece;
  kavelin::Exchange::Read last;
  while ((last = res.answer->read(piece)) == kavelin::Exchange::Read::Data) {
  }
  EXPECT_EQ(last, kavelin::Exchange::Read::Error);
  EXPECT_NE(res.answer->error().find("timed out"), std::string::npos);

  // Cancelling while waiting for the headers ends the exchange.
  std::atomic<bool> stop{false};
  std::thread([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  }).detach();
  auto c = kavelin::Client(kavelin::makeTransport({}), {}).send(getOf(up.origin() + "/never"), [&] { return stop.load(); });
  EXPECT_FALSE(c.answer);
  EXPECT_EQ(c.error, "the request was cancelled");
}

TEST(Client, IdleConnectionsAreClosedAndCapped) {
  fake::Upstream up;
  auto t = kavelin::makeTransport({.idlePerHost = 1, .idleTimeout = 300ms});
  kavelin::Client client(t, {});
  auto fetch = [&] {
    auto r = client.send(getOf(up.origin() + "/"), {});
    ASSERT_TRUE(r.answer) << r.error;
    std::string piece;
    while (r.answer->read(piece) == kavelin::Exchange::Read::Data) {
    }
  };
  fetch();
  fetch();
  // The second fetch reuses the pooled connection instead of opening a new one.
  EXPECT_EQ(up.accepted.load(), 1) << "an idle connection is reused";
  // Polls for up to 3 s until the idle time closes the pooled connection, which Upstream sees as a
  // failed read.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (up.closedByPeer.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(up.closedByPeer.load(), 1) << "idle connections close after the idle time";

  // Two at once need two connections; only one is kept afterwards.
  auto a = client.send(getOf(up.origin() + "/"), {});
  auto b = client.send(getOf(up.origin() + "/"), {});
  ASSERT_TRUE(a.answer && b.answer);
  std::string piece;
  while (a.answer->read(piece) == kavelin::Exchange::Read::Data) {
  }
  while (b.answer->read(piece) == kavelin::Exchange::Read::Data) {
  }
  // Both connections go back to the pool when the answers are reset; with room for one, exactly
  // one more close is expected.
  int closedBefore = up.closedByPeer;
  a.answer.reset();
  b.answer.reset();
  until = std::chrono::steady_clock::now() + 2s;
  while (up.closedByPeer.load() == closedBefore && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(up.closedByPeer.load(), closedBefore + 1);
}

TEST(Client, DefaultRedirectRule) {
  fake::Upstream up;
  // /r/N redirects to /r/(N-1) with the same query, using 307 for "keep" and 303 otherwise; /r/0
  // echoes the method and body. /elsewhere sends the client to localhost on the port taken from
  // the Host header.
  up.onRequest([](const fake::Req& r, fake::Conn& c) {
    if (r.path.starts_with("/r/")) {
      int n = std::stoi(r.path.substr(3));
      if (n == 0) c.respond(200, {}, r.method + " " + r.body);
      else c.respond(r.query == "keep" ? 307 : 303, {{"Location", "/r/" + std::to_string(n - 1) + "?" + r.query}}, "");
    } else if (r.path == "/elsewhere") {
      c.respond(302, {{"Location", "http://localhost:" + r.header("host").substr(r.header("host").find(':') + 1) + "/r/0"}}, "");
    }
  });
  kavelin::Client client(kavelin::makeTransport({}), {});
  auto body = [](kavelin::ClientResult& r) {
    std::string all, piece;
    while (r.answer && r.answer->read(piece) == kavelin::Exchange::Read::Data) all += piece;
    return all;
  };
  auto post = [&](const std::string& url) {
    auto req = getOf(url);
    req.method = "POST";
    req.body = "payload";
    req.headers.set("Authorization", "Bearer k");
    return client.send(req, {});
  };
  // Ten 307 hops keep POST and the body, while eleven fail below, so ten redirects is the most
  // allowed.
  auto r = post(up.origin() + "/r/10?keep");
  EXPECT_EQ(body(r), "POST payload") << r.error;
  // 303 turns the request into a GET without a body, so only "GET " comes back.
  r = post(up.origin() + "/r/2?change");
  EXPECT_EQ(body(r), "GET ") << r.error;
  r = post(up.origin() + "/r/11?keep");
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.error, "too many redirects");
  r = post(up.origin() + "/elsewhere");
  EXPECT_EQ(body(r), "GET ");
  // rfind with start 0 returning 0 is a starts-with check on the Host header.
  EXPECT_EQ(up.requests().back().header("host").rfind("localhost:", 0), 0u);
  EXPECT_EQ(up.requests().back().header("authorization"), "") << "credentials stay with the first host";
}

}  // namespace
