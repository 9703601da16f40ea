// WinHTTP backend. Calls are synchronous; a watchdog thread ends a call that
// waits too long or whose page has gone by closing the request handle, which
// makes the blocked call return. Bodies are read one piece per read(), so a
// slow reader slows the download. WinHTTP pools connections per session, and
// there is one session per outgoing proxy.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "outgoing.hpp"
#include "platform/wide.hpp"

namespace kavelin {

namespace {

using namespace std::chrono_literals;

// Each read() asks WinHTTP for at most this many bytes.
constexpr DWORD kPiece = 128 * 1024;

// Common codes get fixed wording. Other codes take the system text from winhttp.dll's message
// table, or a numeric fallback, with trailing newlines, spaces and periods trimmed.
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or ended";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate could not be verified";
    // What wine reports for a certificate it does not trust.
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure connection failed or the certificate was refused";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server sent an invalid answer";
    default: break;
  }
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : "WinHTTP error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

// "http://user@host:port/" -> "host:port": WinHTTP speaks to HTTP proxies only.
std::wstring proxyName(const std::string& proxy) {
  auto scheme = proxy.find("://");
  std::string p = proxy.substr(scheme == std::string::npos ? 0 : scheme + 3);
  if (auto at = p.rfind('@'); at != std::string::npos) p = p.substr(at + 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return wide(p);
}

class WinHttpTransport final : public Transport, public std::enable_shared_from_this<WinHttpTransport> {
 public:
  explicit WinHttpTransport(const TransportSettings& s) : s_(s) {}
  // Sessions are closed only here, after every exchange has released its shared_ptr to the
  // transport.
  ~WinHttpTransport() override {
    for (auto& [proxy, session] : sessions_) WinHttpCloseHandle(session);
  }
  std::unique_ptr<Exchange> open(const HopRequest& req, const CancelFn& cancel, std::string& error) override;
  [[nodiscard]] const TransportSettings& settings() const { return s_; }

  // The session for a proxy ("" for direct), opened on first use. The proxy
  // is set on the session rather than per request: wine ignores the request
  // option.
  HINTERNET session(const std::string& proxy) {
    // The lock covers both the lookup and the open, so concurrent first uses of one proxy create
    // one session.
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(proxy); it != sessions_.end()) return it->second;
    HINTERNET h = nullptr;
    if (proxy.empty()) {
      h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    } else {
      std::wstring name = proxyName(proxy);
      h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    }
    // A failed open is not cached, so the next request for this proxy tries again.
    if (!h) return nullptr;
    auto ms = [](Millis m) { return static_cast<int>(m.count()); };
    // Name resolution is left to the system; receive waits are bounded by
    // the header limit when there is one (our watchdog bounds the rest).
    WinHttpSetTimeouts(h, 0, ms(s_.connectTimeout), ms(s_.tlsTimeout),
                       s_.headerTimeout > 0ms ? ms(s_.headerTimeout) : 0);
    // At least 2 connections per server even if idlePerHost is lower; for example, 8 stays 8 and 1
    // becomes 2.
    DWORD perServer = static_cast<DWORD>(std::max(s_.idlePerHost, 2));
    WinHttpSetOption(h, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &perServer, sizeof perServer);
    sessions_.emplace(proxy, h);
    return h;
  }

 private:
  TransportSettings s_;
  std::mutex mu_;
  std::map<std::string, HINTERNET> sessions_;
};

class WinHttpExchange final : public Exchange {
 public:
  WinHttpExchange(std::shared_ptr<WinHttpTransport> t, const HopRequest& req, CancelFn cancel)
      : t_(std::move(t)), body_(req.body), cancel_(std::move(cancel)), deadline_(req.deadline) {
    // The watchdog runs for the exchange's whole life, including while the body is being read.
    watchdog_ = std::thread([this] { watch(); });
  }

  // The watchdog is joined before any handle is closed, so it cannot close request_ at the same
  // time. request_ is already null if the watchdog closed it.
  ~WinHttpExchange() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    if (request_) WinHttpCloseHandle(request_);
    if (connect_) WinHttpCloseHandle(connect_);
  }

  bool start(const HopRequest& req, std::string& error) {
    const Url& u = req.url;
    HINTERNET session = t_->session(req.proxy);
    if (!session) {
      error = "WinHTTP is not available";
      return false;
    }
    // Only names the host and port; no connection is made until the request is sent.
    connect_ = WinHttpConnect(session, wide(u.hostname()).c_str(), static_cast<INTERNET_PORT>(u.effectivePort()), 0);
    if (!connect_) return fail(error);
    std::string target = u.str();
    target = target.substr(target.find('/', target.find("//") + 2));
    request_ = WinHttpOpenRequest(connect_, wide(req.method).c_str(), wide(target).c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  u.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (!request_) return fail(error);
    // send() checks each hop itself, so WinHTTP must not follow redirects.
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    std::wstring headers;
    for (const auto& [k, v] : req.headers.all()) headers += wide(k + ": " + v + "\r\n");
    // A header length of -1 means the wide string is null-terminated. The whole body goes in this
    // first call, with its size given both as the data length and as the total length.
    if (!call([&](HINTERNET h) {
          return WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                    static_cast<DWORD>(-1L), body_.empty() ? WINHTTP_NO_REQUEST_DATA : body_.data(),
                                    static_cast<DWORD>(body_.size()), static_cast<DWORD>(body_.size()), 0);
        }) ||
        !call([&](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); }))
      return fail(error);

    // If this query fails, status_ stays 0.
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    status_ = static_cast<int>(status);
    // The first query passes no buffer and only learns the size needed, in bytes.
    size = 0;
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (size && WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                    &size, WINHTTP_NO_HEADER_INDEX)) {
      std::string text = narrow(std::wstring_view(raw.data(), size / sizeof(wchar_t)));
      std::string_view rest = text;
      // The first line is the status line and carries no header.
      rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));  // status line
      while (!rest.empty()) {
        auto end = rest.find("\r\n");
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = line.find(':');
        // Lines without a colon, such as the empty line that ends the block, are skipped.
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        headers_.add(line.substr(0, colon), value);
      }
    }
    {
      std::lock_guard lock(mu_);
      // From here on, the watchdog no longer applies the header timeout.
      gotHeaders_ = true;
    }
    return true;
  }

  [[nodiscard]] int status() const override { return status_; }
  [[nodiscard]] const Headers& headers() const override { return headers_; }
  [[nodiscard]] std::string error() const override { return error_; }

  // Makes one WinHttpReadData per call and resizes out to the bytes actually read. Zero bytes
  // means the end of the body, and ended_ then answers End without touching WinHTTP.
  Read read(std::string& out) override {
    if (ended_) return Read::End;
    out.resize(kPiece);
    DWORD got = 0;
    if (!call([&](HINTERNET h) { return WinHttpReadData(h, out.data(), kPiece, &got); })) {
      std::string e;
      // Reports the watchdog's reason if it ended the call, or the WinHTTP error text otherwise.
      fail(e);
      error_ = e;
      return Read::Error;
    }
    out.resize(got);
    if (got == 0) {
      ended_ = true;
      return Read::End;
    }
    return Read::Data;
  }

 private:
  // Runs one blocking WinHTTP call on the request while the watchdog may end
  // it; the handle is taken under the lock, as the watchdog clears it.
  template <class F>
  bool call(F&& f) {
    HINTERNET h = nullptr;
    {
      std::lock_guard lock(mu_);
      inCall_ = true;
      h = request_;
    }
    // inCall_ lets the watchdog act only while a call is running. A null handle means the watchdog
    // has already closed it, so nothing is called.
    BOOL ok = h ? f(h) : FALSE;
    DWORD code = ok ? 0 : GetLastError();
    std::lock_guard lock(mu_);
    inCall_ = false;
    if (!ok) lastError_ = code;
    // A call that returned TRUE still counts as failed once the watchdog has set why_.
    return ok && why_.empty();
  }

  bool fail(std::string& error) {
    std::lock_guard lock(mu_);
    // why_ wins over any error code, and the code saved by the last failed call is preferred to
    // GetLastError, which may have changed since.
    error = !why_.empty() ? why_ : errorText(lastError_ ? lastError_ : GetLastError());
    return false;
  }

  // Wakes every 100 ms and acts only while a call is running and no reason has been set; the first
  // reason found is kept. Cancel is checked first, then the deadline, then the header limit. The
  // header limit counts from the exchange's creation, so it covers connecting and sending.
  void watch() {
    const auto started = Clock::now();
    const auto& s = t_->settings();
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, 100ms);
      if (stop_ || !inCall_ || !why_.empty()) continue;
      std::string why;
      if (cancel_ && cancel_()) why = "the request was cancelled";
      else if (deadline_ && Clock::now() >= *deadline_) why = "timed out: no complete answer in time";
      else if (!gotHeaders_ && s.headerTimeout > 0ms && Clock::now() - started >= s.headerTimeout)
        why = "timed out waiting for the answer's headers";
      if (why.empty()) continue;
      why_ = why;
      // Closing the handle makes the blocked call return at once.
      HINTERNET h = request_;
      // request_ is cleared under the lock, so call() and the destructor never use or close the
      // same handle again.
      request_ = nullptr;
      if (h) WinHttpCloseHandle(h);
    }
  }

  std::shared_ptr<WinHttpTransport> t_;
  std::string body_;
  CancelFn cancel_;
  std::optional<Clock::time_point> deadline_;
  HINTERNET connect_ = nullptr, request_ = nullptr;
  int status_ = 0;
  Headers headers_;
  std::string error_, why_;
  DWORD lastError_ = 0;
  bool ended_ = false, inCall_ = false, gotHeaders_ = false, stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread watchdog_;
};

std::unique_ptr<Exchange> WinHttpTransport::open(const HopRequest& req, const CancelFn& cancel, std::string& error) {
  auto x = std::make_unique<WinHttpExchange>(shared_from_this(), req, cancel);
  if (!x->start(req, error)) return nullptr;
  return x;
}

}  // namespace

std::shared_ptr<Transport> makeTransport(const TransportSettings& s) { return std::make_shared<WinHttpTransport>(s); }

}  // namespace kavelin
