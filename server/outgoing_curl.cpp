// libcurl backend. Each pooled slot is a multi handle with one easy handle:
// the multi keeps the slot's connection, so idle connections per host and
// their age are ours to bound. The body is pulled: the write callback takes
// pieces up to a small limit and then pauses the transfer until the reader
// has taken them.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "outgoing.hpp"

namespace kavelin {

namespace {

using namespace std::chrono_literals;

// How long pump() waits on the sockets when nothing was ready; this is also about how often cancel
// and the timeouts are rechecked.
constexpr Millis kPollStep = 100ms;
// Asks libcurl for receive buffers of this size, which lets the write callback deliver larger
// pieces.
constexpr long kBufferSize = 256 * 1024;
// Body bytes held for the reader before the transfer pauses. Pausing makes
// libcurl copy the refused piece aside, so it should not happen per piece.
constexpr std::size_t kHold = 1024 * 1024;

// A pooled connection holder. The multi handle keeps the connection cache, so an easy handle and
// its multi are kept and destroyed together; a default Slot with both pointers null means no slot.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Clock::time_point idleSince;
  // The easy handle is cleaned up before its multi. Nulling both makes a second destroy, or
  // destroy on a default Slot, do nothing.
  void destroy() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  // libcurl's global init runs once per process, however many transports are made. The reaper
  // thread starts at once and runs until the destructor.
  explicit CurlTransport(const TransportSettings& s) : s_(s) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    reaper_ = std::thread([this] { reap(); });
  }

  // The reaper is stopped and joined before idle_ is walked, so the two never destroy the same
  // slot.
  ~CurlTransport() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    reaper_.join();
    for (auto& [key, q] : idle_)
      for (auto& slot : q) slot.destroy();
  }

  std::unique_ptr<Exchange> open(const HopRequest& req, const CancelFn& cancel, std::string& error) override;

  [[nodiscard]] const TransportSettings& settings() const { return s_; }

  // Pops from the back, taking the most recently returned slot, and discards any slot that has
  // been idle past idleTimeout. Stale slots are destroyed after the lock is released. A reused
  // easy handle is reset to clear the previous request's options, while its multi keeps the
  // connection. If init fails, the slot comes back null, which start() reports.
  Slot take(const std::string& key) {
    std::vector<Slot> stale;
    Slot found;
    {
      std::lock_guard lock(mu_);
      auto& q = idle_[key];
      while (!q.empty()) {
        Slot s = q.back();
        q.pop_back();
        if (Clock::now() - s.idleSince < s_.idleTimeout) {
          found = s;
          break;
        }
        stale.push_back(s);
      }
    }
    for (auto& s : stale) s.destroy();
    if (!found.easy) {
      found.multi = curl_multi_init();
      found.easy = curl_easy_init();
    } else {
      curl_easy_reset(found.easy);
    }
    return found;
  }

  void give(const std::string& key, Slot s) {
    s.idleSince = Clock::now();
    Slot extra;
    {
      std::lock_guard lock(mu_);
      auto& q = idle_[key];
      q.push_back(s);
      // Beyond idlePerHost, the slot idle longest (the front) is evicted. With a limit of 0 or
      // less, the slot just pushed is itself the front and is destroyed at once.
      if (static_cast<int>(q.size()) > std::max(s_.idlePerHost, 0)) {
        extra = q.front();
        q.pop_front();
      }
    }
    // Destroyed outside the lock; a default Slot makes this a no-op.
    extra.destroy();
  }

 private:
  void reap() {
    // Checks four times per idleTimeout, kept between 10 ms and 5 s; for example, 90 s gives a 5 s
    // step and 20 ms gives 10 ms.
    const Millis step = std::clamp<Millis>(s_.idleTimeout / 4, 10ms, 5000ms);
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, step);
      std::vector<Slot> old;
      for (auto& [key, q] : idle_) {
        // give() appends with the current time, so the front is always the oldest and the scan
        // stops at the first fresh slot.
        while (!q.empty() && Clock::now() - q.front().idleSince >= s_.idleTimeout) {
          old.push_back(q.front());
          q.pop_front();
        }
      }
      // Unlocking around cleanup keeps take() and give() from waiting on libcurl teardown.
      lock.unlock();
      for (auto& s : old) s.destroy();
      lock.lock();
    }
  }

  TransportSettings s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, std::deque<Slot>> idle_;
  std::thread reaper_;
};

class CurlExchange final : public Exchange {
 public:
  // Holding the transport by shared_ptr keeps the pool and its reaper alive while any exchange
  // exists. The body is copied into body_ because libcurl reads POSTFIELDS from that memory during
  // the transfer.
  CurlExchange(std::shared_ptr<CurlTransport> t, std::string key, const HopRequest& req, CancelFn cancel)
      : t_(std::move(t)), key_(std::move(key)), body_(req.body), cancel_(std::move(cancel)), deadline_(req.deadline) {
    slot_ = t_->take(key_);
  }

  // The easy handle must leave the multi before the slot is pooled or freed. A slot is pooled only
  // after a finished, error-free transfer whose body was fully taken; any other ending destroys it
  // along with its connection.
  ~CurlExchange() override {
    if (added_) curl_multi_remove_handle(slot_.multi, slot_.easy);
    const bool reusable = done_ && result_ == CURLE_OK && pending_.empty();
    if (reusable) {
      t_->give(key_, slot_);
    } else {
      slot_.destroy();
    }
    curl_slist_free_all(list_);
  }

  // Blocks until the final answer's headers arrive or the transfer ends. Before each pump it
  // checks cancel, the header limit and the overall deadline, so each is noticed within about one
  // kPollStep.
  bool start(const HopRequest& req, std::string& error) {
    if (!slot_.multi || !slot_.easy) {
      error = "out of memory";
      return false;
    }
    configure(req);
    if (curl_multi_add_handle(slot_.multi, slot_.easy) != CURLM_OK) {
      error = "could not start the request";
      return false;
    }
    added_ = true;
    const auto& s = t_->settings();
    std::optional<Clock::time_point> headerBy;
    if (s.headerTimeout > 0ms) headerBy = Clock::now() + s.headerTimeout;
    while (!headersDone_ && !done_) {
      if (cancel_ && cancel_()) {
        error = "the request was cancelled";
        return false;
      }
      if (headerBy && Clock::now() >= *headerBy) {
        error = "timed out waiting for the answer's headers";
        return false;
      }
      if (overDeadline(error)) return false;
      pump();
    }
    // The transfer ended without a final header block, for example because the connection was
    // refused; the error buffer or the curl code explains why.
    if (!headersDone_) {
      error = failure();
      return false;
    }
    // If the status line could not be parsed, status_ is still 0 and libcurl's own response code
    // is used.
    if (status_ == 0) {
      long code = 0;
      curl_easy_getinfo(slot_.easy, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<int>(code);
    }
    return true;
  }

  [[nodiscard]] int status() const override { return status_; }
  [[nodiscard]] const Headers& headers() const override { return headers_; }
  [[nodiscard]] std::string error() const override { return error_; }

  // Hands over everything buffered at once. A paused transfer is resumed only once the buffer is
  // empty; resuming may call onWrite right away, and that piece is then returned without polling.
  // Cancel is asked only after a pump that brought nothing.
  Read read(std::string& out) override {
    for (;;) {
      if (!pending_.empty()) {
        out.swap(pending_);
        pending_.clear();
        return Read::Data;
      }
      if (done_) {
        if (result_ == CURLE_OK) return Read::End;
        error_ = failure();
        return Read::Error;
      }
      // An error_ set by an earlier deadline or cancel makes every later read fail too.
      if (!error_.empty()) return Read::Error;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(slot_.easy, CURLPAUSE_CONT);  // may hand over the held piece at once
        if (!pending_.empty()) continue;
      }
      if (overDeadline(error_)) return Read::Error;
      if (!pump() && cancel_ && cancel_()) {
        error_ = "the request was cancelled";
        return Read::Error;
      }
    }
  }

 private:
  // Options are set fresh for each hop, since take() reset a reused handle. libcurl never follows
  // redirects here, because send() follows them itself.
  void configure(const HopRequest& req) {
    CURL* e = slot_.easy;
    const auto& s = t_->settings();
    url_ = req.url.str();
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    // An empty proxy turns off libcurl's own reading of the environment.
    proxy_ = req.proxy;
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl bounds the TCP connect and the TLS handshake as one phase.
    auto connectPhase = s.connectTimeout + (req.url.scheme == "https" ? s.tlsTimeout : 0ms);
    // Example: 30 s for connect and 30 s for TLS give a 60 s limit for https and 30 s for http.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectPhase.count()));
    if (s.keepAlive > 0ms) {
      // Keep-alive is set in whole seconds, at least 1; for example, 30 s gives 30 and 500 ms
      // gives 1.
      long secs = static_cast<long>(std::max<long long>(1, s.keepAlive.count() / 1000));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    // libcurl also refuses to reuse connections idle longer than idleTimeout, rounded up to whole
    // seconds; for example, 90000 ms gives 90 and 1 ms gives 1.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::max<long long>(1, (s.idleTimeout.count() + 999) / 1000)));
    // The standard OpenSSL variables name another set of trusted roots.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);

    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // Other methods send body_ as it is. A non-POST with an empty body sends none, while a POST
      // with an empty body sends an explicit zero-length one.
      if (req.method == "POST" || !body_.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      }
      // CUSTOMREQUEST replaces only the method word, so a PUT with a body still uploads through
      // the POSTFIELDS set above.
      if (req.method != "POST") {
        method_ = req.method;
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
      }
    }
    // The empty "Expect:" stops libcurl from adding "Expect: 100-continue" when a body is sent.
    list_ = curl_slist_append(list_, "Expect:");
    for (const auto& [k, v] : req.headers.all()) {
      if (v.empty()) continue;
      list_ = curl_slist_append(list_, (k + ": " + v).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlExchange::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  }

  // Called once per header line of every answer, including 1xx answers. A status line starts a
  // fresh header set, so only the last answer's headers remain; for example, "HTTP/1.1 204 No
  // Content" gives 204. Folded lines starting with a space or tab are dropped.
  static std::size_t onHeader(char* p, std::size_t, std::size_t n, void* self) {
    auto* x = static_cast<CurlExchange*>(self);
    std::string_view line(p, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      x->headers_ = Headers();
      auto sp = line.find(' ');
      x->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (x->status_ >= 200) x->headersDone_ = true;  // 1xx answers are followed by the real one
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && line[0] != ' ' && line[0] != '\t') {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      x->headers_.add(line.substr(0, colon), value);
    }
    return n;
  }

  // The first body byte also marks the headers as done. When pending_ already holds data and the
  // new piece would take it past kHold, the piece is refused with PAUSE and libcurl keeps it; for
  // example, with 900 KiB held, a 256 KiB piece pauses. An empty buffer always accepts a piece.
  static std::size_t onWrite(char* p, std::size_t, std::size_t n, void* self) {
    auto* x = static_cast<CurlExchange*>(self);
    x->headersDone_ = true;
    if (!x->pending_.empty() && x->pending_.size() + n > kHold) {
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    x->pending_.append(p, n);
    return n;
  }

  // Runs the transfer once and waits a little for the network when nothing
  // happened. True when something arrived or the transfer ended.
  bool pump() {
    int running = 0;
    curl_multi_perform(slot_.multi, &running);
    collect();
    // Polls only when the first perform produced nothing, waiting at most kPollStep; the second
    // perform handles whatever the wait revealed.
    if (done_ || !pending_.empty()) return true;
    int fds = 0;
    curl_multi_poll(slot_.multi, nullptr, 0, static_cast<int>(kPollStep.count()), &fds);
    curl_multi_perform(slot_.multi, &running);
    collect();
    return done_ || !pending_.empty();
  }

  // Each multi holds just this exchange's easy handle, so a DONE message always refers to this
  // transfer.
  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot_.multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
  }

  bool overDeadline(std::string& error) {
    if (deadline_ && Clock::now() >= *deadline_) {
      error = "timed out: no complete answer in time";
      return true;
    }
    return false;
  }

  // Prefers libcurl's detailed error buffer over the generic text for result_, with trailing
  // newlines and spaces removed.
  [[nodiscard]] std::string failure() const {
    std::string e = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e;
  }

  std::shared_ptr<CurlTransport> t_;
  std::string key_;
  Slot slot_;
  std::string body_, url_, proxy_, method_;
  CancelFn cancel_;
  std::optional<Clock::time_point> deadline_;
  curl_slist* list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool added_ = false, headersDone_ = false, done_ = false, paused_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  Headers headers_;
  std::string pending_;
  std::string error_;
};

std::unique_ptr<Exchange> CurlTransport::open(const HopRequest& req, const CancelFn& cancel, std::string& error) {
  // Connections are only shared between requests for the same origin
  // through the same proxy.
  std::string host = req.url.host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string key = req.url.scheme + "://" + host + ":" + std::to_string(req.url.effectivePort()) + "|" + req.proxy;
  // shared_from_this needs the transport to be owned by a shared_ptr, which makeTransport ensures.
  // On a failed start the exchange is destroyed here, and its slot with it.
  auto x = std::make_unique<CurlExchange>(shared_from_this(), std::move(key), req, cancel);
  if (!x->start(req, error)) return nullptr;
  return x;
}

}  // namespace

std::shared_ptr<Transport> makeTransport(const TransportSettings& s) { return std::make_shared<CurlTransport>(s); }

}  // namespace kavelin
