// Minimal request/answer types the route handlers work with, independent of
// the socket library, so handlers read like the protocol they speak.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavelin {

// Ordered, case-insensitive header list.
class Headers {
 public:
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return get(name).has_value(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // raw request target, e.g. "/clip?u=..."
  std::string path;      // percent-decoded path without the query
  std::string rawQuery;  // text after "?", undecoded
  Headers headers;
  int localPort = 0;  // the listener's port the request came in on
  // Reads the whole body; nullopt when it is longer than `limit` bytes or the
  // client went away. May be called once.
  std::function<std::optional<std::string>(std::size_t limit)> readBody;
  // Reads at most `limit` bytes of the body and leaves the rest unread (the
  // connection is then closed after the answer); nullopt when the client
  // went away. May be called once, instead of readBody.
  std::function<std::optional<std::string>(std::size_t limit)> readBodyUpTo;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers once; later calls are ignored. Without
  // a Content-Length the body is sent chunked.
  virtual void writeHeader(int status) = 0;
  // Sends body bytes (writing the header first with 200 when needed).
  // Returns false once the client has gone; further writes are dropped.
  virtual bool write(std::string_view data) = 0;
  // True when the client has closed its side (checked without blocking).
  virtual bool clientGone() = 0;
  [[nodiscard]] virtual bool headerSent() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// "%41" -> "A"; invalid escapes are kept as they are.
std::string percentDecode(std::string_view s);

}  // namespace kavelin
