/*
 * Tests how the server forwards Agnes API calls and Pexels searches to one fake upstream that
 * stands for both services, set through KAVELIN_AGNES_BASE and KAVELIN_PEXELS_BASE. Each case
 * compares the client's reply with what the upstream recorded: target, method and headers, or that
 * nothing arrived at all. The last test checks the Host and Origin rules that decide whether a
 * request is served at all.
 */
#include <gtest/gtest.h>

#include "client.hpp"
#include "fakes.hpp"
#include "server/config.hpp"
#include "server/server.hpp"

using namespace std::chrono_literals;

namespace {

// The local server in front of a fake Agnes and Pexels on loopback.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    up_.onRequest([this](const fake::Req& r, fake::Conn& c) {
      // Answers by path: a 429 with text, a 200 with no Content-Type, 9 MiB of JSON for
      // query=huge, and otherwise JSON that echoes the method.
      if (r.path == "/v1/limited") return void(c.respond(429, {{"Content-Type", "text/plain"}}, "slow down"));
      if (r.path == "/v1/untyped") return void(c.respond(200, {}, "{}"));
      if (r.path == "/videos/search" && r.query.find("query=huge") != std::string::npos) {
        // 9u << 20 is 9 MiB, which is 1 MiB more than the server passes on.
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(9u << 20) +
               "\r\n\r\n");
        c.send(std::string(9u << 20, 'j'));
        return;
      }
      c.respond(200, {{"Content-Type", "application/json; charset=utf-8"}}, "{\"seen\":\"" + r.method + "\"}");
    });
    started_ = kavelin::startServerOn(kavelin::kFirstPort, kavelin::kLastPort, kavelin::newMux());
    ASSERT_TRUE(started_.listener) << started_.error;
    port_ = started_.port;
  }
  void TearDown() override { started_.listener->close(); }

  test::Reply send(const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {},
                   const std::string& body = {}) {
    return test::request(port_, method, target, headers, body);
  }

  fake::Upstream up_;
  // The Agnes base ends in '//', yet the forwarded targets checked below start with a single '/'.
  // http_proxy is blanked so loopback requests go direct.
  fake::EnvVars env_{{"KAVELIN_AGNES_BASE", up_.origin() + "//"},
                     {"KAVELIN_PEXELS_BASE", up_.origin()},
                     {"http_proxy", ""},
                     {"HTTP_PROXY", ""}};
  kavelin::ServerStart started_;
  int port_ = 0;
};

TEST_F(ServiceTest, AgnesPathsAndKeys) {
  struct Case {
    std::string method, target, key;
    int status;
    std::string body, upstreamTarget;  // empty: nothing may reach the upstream
  };
  // Only paths under /agnes/v1/ with something after them, and exactly /agnes/agnesapi, are
  // forwarded; the /agnes prefix is removed and the query is kept as sent. A missing or all-space
  // key is refused with 401 before anything reaches the upstream.
  const std::vector<Case> cases = {
      {"GET", "/agnes/v1/chat/completions?a=1&b=x%20y", "k1", 200, R"({"seen":"GET"})",
       "/v1/chat/completions?a=1&b=x%20y"},
      {"GET", "/agnes/agnesapi?video_id=42", "k1", 200, R"({"seen":"GET"})", "/agnesapi?video_id=42"},
      {"HEAD", "/agnes/v1/models", "k1", 200, "", "/v1/models"},
      {"DELETE", "/agnes/v1/videos/9", "k1", 200, R"({"seen":"DELETE"})", "/v1/videos/9"},
      {"GET", "/agnes/v2/chat", "k1", 403, "Only Agnes API paths can be forwarded.", ""},
      {"GET", "/agnes/agnesapi/more", "k1", 403, "Only Agnes API paths can be forwarded.", ""},
      {"GET", "/agnes/agnesapix", "k1", 403, "Only Agnes API paths can be forwarded.", ""},
      {"GET", "/agnes/v1", "k1", 403, "Only Agnes API paths can be forwarded.", ""},
      {"GET", "/agnes/v1/x", "", 401, R"({"error":{"message":"No Agnes API key was sent."}})", ""},
      {"GET", "/agnes/v1/x", "   ", 401, R"({"error":{"message":"No Agnes API key was sent."}})", ""},
  };
  for (const auto& c : cases) {
    const auto before = up_.requests().size();
    std::map<std::string, std::string> h;
    // An empty key means the header is left out, while '   ' is sent as three spaces.
    if (!c.key.empty()) h["X-Agnes-Key"] = c.key;
    auto r = send(c.method, c.target, h);
    const auto what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    auto seen = up_.requests();
    if (c.upstreamTarget.empty()) {
      EXPECT_EQ(seen.size(), before) << what;
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << what;
    const auto& u = seen.back();
    EXPECT_EQ(u.target, c.upstreamTarget) << what;
    // HEAD reaches the upstream as GET.
    EXPECT_EQ(u.method, c.method == "HEAD" ? "GET" : c.method) << what;
    // The key becomes a Bearer token, and content-type and accept are JSON on every forwarded
    // call, even bodyless ones.
    EXPECT_EQ(u.header("authorization"), "Bearer " + c.key) << what;
    EXPECT_EQ(u.header("content-type"), "application/json") << what;
    EXPECT_EQ(u.header("accept"), "application/json") << what;
    EXPECT_EQ(u.header("user-agent"), kavelin::kUserAgent) << what;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << what;
  }
}

TEST_F(ServiceTest, AgnesBodiesAndAnswers) {
  const std::string json = R"({"model":"m","messages":[]})";
  // The spaces around the key are trimmed before 'Bearer ' is prefixed.
  auto r = send("POST", "/agnes/v1/chat/completions", {{"X-Agnes-Key", " k2 "}}, json);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(up_.requests().back().body, json);
  EXPECT_EQ(up_.requests().back().header("authorization"), "Bearer k2");

  // Service errors pass through with their own type and body.
  r = send("GET", "/agnes/v1/limited", {{"X-Agnes-Key", "k"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "slow down");
  r = send("GET", "/agnes/v1/untyped", {{"X-Agnes-Key", "k"}});
  // An upstream answer with no type is given application/json.
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{}");

  // Past 64 MiB the body is neither read nor forwarded.
  std::string big((64u << 20) + 10, 'b');
  r = send("POST", "/agnes/v1/images", {{"X-Agnes-Key", "k"}}, big);
  EXPECT_EQ(r.status, 200);
  // The call still succeeds, and exactly the first 64 MiB of the 64 MiB + 10 bytes are forwarded.
  EXPECT_EQ(up_.requests().back().body.size(), 64u << 20);
}

TEST_F(ServiceTest, AgnesUnreadableBody) {
  test::net::io_context ioc;
  test::tcp::socket s(ioc);
  s.connect({test::net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  std::string req = "POST /agnes/v1/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nX-Agnes-Key: k\r\nContent-Length: 100\r\n\r\nonly part";
  test::net::write(s, test::net::buffer(req));
  s.shutdown(test::tcp::socket::shutdown_send);
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  while (!ec) all.append(buf, s.read_some(test::net::buffer(buf), ec));
  EXPECT_EQ(all.rfind("HTTP/1.1 400", 0), 0u) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\nCould not read the request.")) << all;
}

TEST_F(ServiceTest, UnreachableServicesAnswerJson) {
  int closedPort;
  {
    fake::Upstream gone;
    closedPort = gone.port();
  }
  // This local EnvVars overrides the fixture's values: Agnes points at a closed port and Pexels at
  // an ftp base.
  fake::EnvVars env{{"KAVELIN_AGNES_BASE", "http://127.0.0.1:" + std::to_string(closedPort)},
                    {"KAVELIN_PEXELS_BASE", "ftp://pexels.test"}};
  auto r = send("GET", "/agnes/v1/x", {{"X-Agnes-Key", "k"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Only the prefix and the JSON ending are fixed; the connect error text between them varies.
  EXPECT_EQ(r.body.rfind(R"({"error":{"message":"Could not reach Agnes: )", 0), 0u) << r.body;
  EXPECT_TRUE(r.body.ends_with("\"}}")) << r.body;
  r = send("GET", "/pexels?q=cat", {{"X-Pexels-Key", "k"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The error's own quotation marks become apostrophes.
  EXPECT_EQ(r.body, R"({"error":"Could not reach Pexels: unsupported protocol scheme 'ftp'"})");
}

TEST_F(ServiceTest, PexelsSearch) {
  struct Case {
    std::string query, key;
    int status;
    std::string body, upstreamQuery;
  };
  const std::string ok = R"({"seen":"GET"})";
  // When q is blank, query supplies the words, and whitespace-only words count as none. per_page
  // keeps its first value, an empty page is dropped, and size is always medium. Parameters go out
  // sorted, with spaces as '+' and other escapes kept, e.g. 'caf%C3%A9%26tea'.
  const std::vector<Case> cases = {
      {"q=ocean+waves", "pk", 200, ok, "query=ocean+waves&size=medium"},
      {"q=%20&query=city%20night&per_page=25&orientation=portrait&page=", "pk", 200, ok,
       "orientation=portrait&per_page=25&query=city+night&size=medium"},
      {"page=2&q=caf%C3%A9%26tea&size=large&per_page=5&per_page=9", "pk", 200, ok,
       "page=2&per_page=5&query=caf%C3%A9%26tea&size=medium"},
      {"q=cat", " ", 401,
       R"({"error":"No Pexels key yet. Paste your free Pexels key in the Studio Stock panel."})", ""},
      {"q=+&query=", "pk", 400, R"({"error":"No search words."})", ""},
      {"", "pk", 400, R"({"error":"No search words."})", ""},
  };
  for (const auto& c : cases) {
    const auto before = up_.requests().size();
    auto r = send("GET", "/pexels?" + c.query, {{"X-Pexels-Key", c.key}});
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    // Error answers from this route are JSON too.
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.query;
    auto seen = up_.requests();
    if (c.upstreamQuery.empty()) {
      EXPECT_EQ(seen.size(), before) << c.query;
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().path, "/videos/search");
    EXPECT_EQ(seen.back().query, c.upstreamQuery);
    // The Pexels key is sent bare, without 'Bearer '.
    EXPECT_EQ(seen.back().header("authorization"), c.key);
    EXPECT_EQ(seen.back().header("accept"), "application/json");
    EXPECT_EQ(seen.back().header("user-agent"), kavelin::kUserAgent);
  }
}

TEST_F(ServiceTest, PexelsAnswerIsCutAt8MiB) {
  auto r = send("GET", "/pexels?q=huge", {{"X-Pexels-Key", "pk"}});
  EXPECT_EQ(r.status, 200);
  // Of the 9 MiB sent, exactly the first 8 MiB reach the client, still with status 200.
  EXPECT_EQ(r.body.size(), 8u << 20);
  EXPECT_EQ(r.body, std::string(8u << 20, 'j'));
}

// Other sites must not reach the server through DNS rebinding, nor use the
// proxies from the user's browser.
TEST_F(ServiceTest, HostAndOriginChecks) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string target, host, origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"/__tovik_ping", "evil.test:" + std::to_string(port_), "", 403},
      {"/", "evil.test", "", 403},
      {"/__tovik_ping", "127.0.0.1:1", "", 403},
      {"/__tovik_ping", "localhost.:" + std::to_string(port_), "", 403},
      {"/__tovik_ping", "LOCALHOST:" + std::to_string(port_), "", 200},
      {"/__tovik_ping", "127.0.0.1", "", 200},
      {"/__tovik_ping", own, "http://evil.test", 200},
      {"/clip", own, "http://evil.test", 403},
      {"/clip", own, "null", 403},
      {"/pexels", own, "http://localhost:" + std::to_string(port_), 403},
      {"/agnes/v1/x", own, "https://" + own, 403},
      {"/clip", own, "http://" + own, 400},
      {"/pexels", own, "", 401},
      {"/agnes/v1/x", "localhost:" + std::to_string(port_), "http://localhost:" + std::to_string(port_), 401},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h{{"Host", c.host}};
    if (!c.origin.empty()) h["Origin"] = c.origin;
    auto r = send("GET", c.target, h);
    EXPECT_EQ(r.status, c.status) << c.target << " host " << c.host << " origin " << c.origin;
    EXPECT_EQ(r.header("X-Tovik-App"), "KavelinApp");
    if (c.status == 403) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // A preflight with a foreign Host is refused too, unlike the 204 that OPTIONS gets elsewhere,
  // and no request in this test reaches the upstream.
  auto r = send("OPTIONS", "/", {{"Host", "evil.test"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(up_.requests().size(), 0u);
}

}  // namespace
