// Streams through "/clip" of the real executable against curl straight from
// the same local upstream, then runs 64 clip streams while pinging.
//   proxy_bench <path to kavelin>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// One gibibyte. Every timed body is this size, so the MiB/s figures below are 1024 divided by
// seconds.
constexpr unsigned long long kGiB = 1ull << 30;

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 256);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a peer that hung up into
// a false return instead of SIGPIPE.
bool sendAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Answers "GET <anything>/bytes/N" (origin or absolute form, so it also
// serves as the forward proxy for an allow-listed name) with N bytes.
void upstream(int lfd) {
  // One shared 1 MiB buffer of filler bytes. Every response body is sliced from it, so no
  // connection builds its own payload.
  static std::string block(1 << 20, 'v');
  for (;;) {
    // Each accepted connection runs in its own detached thread, so a slow or paced client never
    // holds up the accept loop. The loop ends only when accept fails.
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      std::string head;
      char buf[4096];
      // Reads until the blank line that ends the request head. A peer that closes first just has
      // its socket closed.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return void(::close(c));
        head.append(buf, static_cast<size_t>(n));
      }
      // "/bytes/N" as fast as possible, "/paced/R/N" at R bytes a second.
      auto at = head.find("/bytes/");
      // For "/bytes/1073741824", strtoull reads the digits after the marker, giving 2^30. Without
      // either marker total stays 0 and an empty 200 is sent.
      unsigned long long total = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 7, nullptr, 10);
      double rate = 0;
      if (auto p = head.find("/paced/"); p != std::string::npos) {
        char* end = nullptr;
        // For "/paced/209715200/1073741824", strtod stops at the second slash. `end + 1` then
        // points at the size, giving rate 200 MiB/s and total 1 GiB.
        rate = std::strtod(head.c_str() + p + 7, &end);
        total = std::strtoull(end + 1, nullptr, 10);
      }
      const auto t0 = Clock::now();
      std::string h = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(total) + "\r\n\r\n";
      bool ok = sendAll(c, h.data(), h.size());
      for (unsigned long long left = total; ok && left;) {
        // Paced bodies go in 64 KiB chunks so the sleep below keeps close to the rate. Unpaced
        // ones send up to the whole 1 MiB block per call.
        size_t n = static_cast<size_t>(std::min<unsigned long long>(left, rate > 0 ? 64 * 1024 : block.size()));
        ok = sendAll(c, block.data(), n);
        left -= n;
        // Sleeps until the moment the bytes sent so far are due, measured from t0, so a late chunk
        // is made up on the next one rather than adding up. After 128 KiB at 200 MiB/s that moment
        // is 0.625 ms after t0.
        if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::duration<double>((total - left) / rate));
      }
      ::close(c);
    }).detach();
  }
}

// Returns the number after `field` on the matching line of /proc/<pid>/status, or -1 if no line
// starts with it. atol skips the spaces before the number.
long statusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Runs curl and returns seconds taken, or -1.
double curlSeconds(const std::string& args, unsigned long long expect) {
  // curl throws the body away and prints only the downloaded size and the status code, which
  // fscanf reads back below.
  std::string cmd = "curl -s -o /dev/null -w '%{size_download} %{http_code}' " + args;
  auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  unsigned long long size = 0;
  int code = 0;
  // Output that is not exactly two numbers counts as size 0, so the check below reports it.
  if (std::fscanf(p, "%llu %d", &size, &code) != 2) size = 0;
  ::pclose(p);
  // The time includes starting curl, for the direct runs and the proxied runs alike.
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // A short body or a non-200 status voids the timing. The -1 makes main exit with 1.
  if (size != expect || code != 200) {
    std::fprintf(stderr, "curl %s: got %llu bytes, status %d\n", args.c_str(), size, code);
    return -1;
  }
  return s;
}

// One GET on a fresh connection; returns body bytes or -1 on a failure.
long long httpGet(int port, const std::string& target) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  if (!sendAll(fd, req.data(), req.size())) return ::close(fd), -1;
  std::string head;
  // The receive buffer is per thread and reused across calls, since 64 stream threads and the
  // pinger all call this at once.
  static thread_local std::vector<char> buf(1 << 16);
  long long body = 0;
  bool inBody = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (inBody) {
      body += n;
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    // Once the head is complete, whatever arrived after the blank line already counts as body.
    if (auto e = head.find("\r\n\r\n"); e != std::string::npos) {
      inBody = true;
      body = static_cast<long long>(head.size() - e - 4);
      // A non-200 reply makes the count hugely negative. For the body sizes used here (at most 48
      // MiB) it stays negative, so callers always see a mismatch.
      if (head.rfind("HTTP/1.1 200", 0) != 0) body = -1000000000;
    }
  }
  ::close(fd);
  // Counts bytes until the server closes. A body cut short simply gives a smaller count.
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <kavelin executable>\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The upstream listener also acts as the HTTP proxy handed to curl and, through http_proxy, to
  // the app under test.
  int upPort = 0;
  int lfd = listenLoopback(upPort);
  std::thread(upstream, lfd).detach();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(upPort);

  // The child's stdout goes into this pipe so the parent can read the app's first line and find
  // its port.
  int out[2];
  if (::pipe(out) != 0) return 1;
  pid_t pid = ::fork();
  // In the child, stdout becomes the pipe, http_proxy points at the local upstream, and the app
  // runs with no arguments. Exit 127 marks a failed exec.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::execl(argv[1], argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  // Reads one byte at a time up to the first newline, so nothing after the banner is consumed. EOF
  // also ends the loop.
  std::string banner;
  char c;
  while (banner.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) banner += c;
  auto at = banner.find("127.0.0.1:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "the app did not start: %s\n", banner.c_str());
    return 1;
  }
  const int port = std::atoi(banner.c_str() + at + 10);
  const std::string app = "http://127.0.0.1:" + std::to_string(port);
  // Direct requests reach this host through the upstream acting as proxy, so the name never has to
  // resolve.
  const std::string media = "http://videos.pexels.com/bytes/";

  // 1 GiB straight and through /clip, alternating, best of two each.
  const std::string big = media + std::to_string(kGiB);
  // The same 1 GiB target, percent-encoded as the url query parameter of /clip.
  const std::string clip = "/clip?url=" + std::string("http%3A%2F%2Fvideos.pexels.com%2Fbytes%2F") + std::to_string(kGiB);
  // Writing 5 to clear_refs resets the peak RSS (VmHWM) to the current RSS, so the peak read later
  // reflects only these transfers.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const long rssBefore = statusKiB(pid, "VmRSS:");
  double direct = 1e9, proxied = 1e9;
  // Alternates direct and proxied runs over two rounds and keeps the best time of each.
  for (int round = 0; round < 2; ++round) {
    double d = curlSeconds("-x " + proxy + " " + big, kGiB);
    double p = curlSeconds("'" + app + clip + "'", kGiB);
    if (d < 0 || p < 0) return 1;
    direct = std::min(direct, d);
    proxied = std::min(proxied, p);
  }
  // Peak resident size minus the RSS before the runs is the memory growth printed below. Both
  // values are in KiB.
  const long peak = statusKiB(pid, "VmHWM:");
  // The same with the upstream held to a fast line's pace.
  const double pace = 200.0 * (1 << 20);
  const unsigned long long pacedSize = 1ull << 30;
  const std::string pacedPath = "paced/" + std::to_string(static_cast<long long>(pace)) + "/" + std::to_string(pacedSize);
  double pd = curlSeconds("-x " + proxy + " http://videos.pexels.com/" + pacedPath, pacedSize);
  double pp = curlSeconds("'" + app + "/clip?url=http%3A%2F%2Fvideos.pexels.com%2F" + pacedPath + "'", pacedSize);
  if (pd < 0 || pp < 0) return 1;
  const double mibDirect = 1024 / direct, mibProxied = 1024 / proxied;
  std::printf("1 GiB clip   straight with curl: %7.0f MiB/s   through /clip: %7.0f MiB/s   ratio %.2f (goal >= 0.90)\n",
              mibDirect, mibProxied, mibProxied / mibDirect);
  std::printf("server peak memory growth: %.1f MiB (goal < 32 MiB)\n", (peak - rssBefore) / 1024.0);
  // pd / pp is proxied throughput over direct throughput, the same form as the first ratio.
  std::printf("1 GiB clip from an upstream paced at 200 MiB/s   straight: %5.0f MiB/s   through /clip: %5.0f MiB/s   "
              "ratio %.2f (goal >= 0.90)\n",
              1024 / pd, 1024 / pp, pd / pp);

  // 64 clip streams at once while the page pings every 100 ms: flat out
  // (the machine's cores are the limit) and at 4 MiB/s each.
  int bad = 0;
  // Rate 0 means unpaced. The second rate is 4 MiB/s in bytes per second.
  for (double rate : {0.0, 4.0 * (1 << 20)}) {
    // Paced streams carry 24 MiB, about 6 s each at 4 MiB/s. Unpaced streams carry 48 MiB.
    const unsigned long long each = rate > 0 ? 24ull << 20 : 48ull << 20;
    std::atomic<int> ok{0}, failed{0};
    std::atomic<bool> streaming{true};
    std::vector<std::thread> streams;
    // The path is built already percent-encoded, because it sits inside the url parameter.
    const std::string path = rate > 0 ? "paced%2F" + std::to_string(static_cast<long long>(rate)) + "%2F" : "bytes%2F";
    const std::string one = "/clip?url=http%3A%2F%2Fvideos.pexels.com%2F" + path + std::to_string(each);
    for (int i = 0; i < 64; ++i)
      streams.emplace_back([&] { (httpGet(port, one) == static_cast<long long>(each) ? ok : failed)++; });
    std::vector<double> pings;
    int pingFailures = 0;
    // Pings until the streams finish or 120 s pass. A ping counts as answered only when its body
    // is exactly 2 bytes.
    std::thread pinger([&] {
      auto deadline = Clock::now() + std::chrono::seconds(120);
      while (streaming && Clock::now() < deadline) {
        auto t0 = Clock::now();
        if (httpGet(port, "/__tovik_ping") == 2)
          pings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        else
          ++pingFailures;
        // Sleeping until t0 + 100 ms keeps the period fixed however long the ping took.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
      }
    });
    for (auto& t : streams) t.join();
    // Set only after every stream has joined, so the pings span the whole load.
    streaming = false;
    pinger.join();
    std::sort(pings.begin(), pings.end());
    // Takes index size*99/100 of the sorted times, capped at the last entry. With 150 pings that
    // is index 148. With no pings the figure is -1.
    double p99 = pings.empty() ? -1 : pings[std::min(pings.size() - 1, pings.size() * 99 / 100)];
    std::printf("64 streams of %llu MiB %s: %d complete, %d failed (goal: no failures); ping: %zu answered, %d failed, "
                "p99 %.1f ms (goal < 50 ms)\n",
                each >> 20, rate > 0 ? "at 4 MiB/s each" : "flat out", ok.load(), failed.load(), pings.size(),
                pingFailures, p99);
    // Any failed stream or ping makes the exit status 1.
    bad += failed + pingFailures;
  }

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return bad ? 1 : 0;
}
