// Outgoing HTTP: one exchange per hop through a platform backend (libcurl or
// WinHTTP), redirects followed hop by hop here so every hop is checked, and
// the three shared clients the proxies use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http.hpp"
#include "url.hpp"

namespace kavelin {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Asked while waiting on the upstream; true ends the exchange.
using CancelFn = std::function<bool()>;

struct TransportSettings {
  Millis connectTimeout{30'000};
  Millis tlsTimeout{30'000};
  Millis keepAlive{0};  // TCP keep-alive period; 0 leaves the system's
  int idlePerHost = 2;  // idle connections kept per host
  Millis idleTimeout{90'000};
  Millis headerTimeout{0};  // from sending to the answer's headers; 0 = none
};

// One request for one hop. Redirect answers come back as they are.
struct HopRequest {
  std::string method = "GET";
  Url url;
  Headers headers;
  std::string body;
  std::string proxy;  // "http://host:port" or empty for a direct connection
  std::optional<Clock::time_point> deadline;  // the whole exchange, body included
};

// An answer whose body is read piece by piece. Each piece is read from the
// network only when asked for, so a slow reader slows the download.
class Exchange {
 public:
  enum class Read { Data, End, Error };
  virtual ~Exchange() = default;  // an unfinished body drops its connection
  [[nodiscard]] virtual int status() const = 0;
  [[nodiscard]] virtual const Headers& headers() const = 0;
  // Replaces `out` with the next piece of the body.
  virtual Read read(std::string& out) = 0;
  [[nodiscard]] virtual std::string error() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and waits for the answer's headers. Null with `error`
  // set when there is no answer.
  virtual std::unique_ptr<Exchange> open(const HopRequest& req, const CancelFn& cancel, std::string& error) = 0;
};

// The platform's backend.
std::shared_ptr<Transport> makeTransport(const TransportSettings& s);

enum class RedirectRule {
  Default,      // up to 10 hops, any http(s) target
  AllowedHost,  // every target host must pass hostAllowed
  HttpsOnly,    // every target must be https
};

struct ClientSettings {
  RedirectRule rule = RedirectRule::Default;
  int maxRedirects = 10;
  Millis overall{0};  // whole exchange including the body; 0 = none
};

struct OutgoingRequest {
  std::string method = "GET";
  Url url;
  Headers headers;
  std::string body;
};

struct ClientResult {
  std::unique_ptr<Exchange> answer;  // null on failure
  std::string error;
};

class Client {
 public:
  Client(std::shared_ptr<Transport> t, ClientSettings s) : transport_(std::move(t)), settings_(s) {}
  [[nodiscard]] ClientResult send(OutgoingRequest req, const CancelFn& cancel) const;

 private:
  std::shared_ptr<Transport> transport_;
  ClientSettings settings_;
};

// Proxy for a target from http_proxy / https_proxy / no_proxy (either case);
// empty for a direct connection. Loopback targets never use a proxy.
std::string proxyFor(const Url& target);

const Client& mediaClient();      // allow-listed media hosts
const Client& openMediaClient();  // https media from anywhere else
const Client& serviceClient();    // the Agnes and Pexels APIs

}  // namespace kavelin
