// raw_follow: the floor for following pod logs. It lists the pods matching a label selector once,
// then follows every container's log on one thread through one libcurl multi handle (HTTP/2 over
// TLS, the streams multiplexed), and copies each line to standard output exactly as the container
// wrote it: no prefix, no formatting, no reconnection, no watching for new pods. process_bench
// runs it to measure the least CPU a libcurl-based follower spends on the same streams.
//
//   KUBECONFIG=<file> raw_follow [--tail-lines=N] [--round-interval-us=N] [--gather]
//                                <namespace> <label-selector>
//
// Of the kubeconfig only the first server, certificate-authority-data and token are read (one
// cluster, one bearer-token user, as kube-sim writes it). Without --tail-lines each log starts at
// the beginning of what the server holds. The program ends with status 0 once every log has ended
// or on SIGTERM or SIGINT, and with status 1 after an error, which it reports on standard error.
//
// Two options make it work the way logs-collector's transport thread does, so that the floor is
// measured under the same rules; both are off by default, and then each chunk is written as it
// arrives and a round of libcurl work follows every wake-up:
//   --round-interval-us=N  rounds of libcurl work (curl_multi_perform) start at most every N µs:
//                          after a round the loop waits out the rest of the interval (a stop still
//                          ends the wait at once) before it waits for the sockets again. libcurl
//                          looks at every transfer's connection in each round, so with many streams
//                          a round per arriving chunk costs more than the chunks do.
//   --gather               the whole lines every stream hands over during a round are gathered in
//                          one buffer (at most 64 KiB; written out first when a chunk would not
//                          fit) and written with one write at the end of the round.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/config/file_util.h"

namespace {

using nlohmann::json;

// The longest unterminated line kept per stream; a longer one is written out in pieces as it is.
constexpr size_t kTailCap = 64 * 1024;
// The most --gather holds back for the end of a round.
constexpr size_t kGatherCap = 64 * 1024;
// The longest --round-interval-us taken.
constexpr long long kMaxRoundIntervalUs = 10'000'000;

volatile sig_atomic_t g_stop = 0;
// The self-pipe: the signal handler writes a byte, the main loop and a full output wait on it.
int g_wake_read = -1, g_wake_write = -1;
// Where the lines go: standard output, or a non-blocking description of its pipe (openOutput).
int g_out = STDOUT_FILENO;
// errno of the failed write to standard output; 0 while output works.
int g_output_error = 0;
// --gather: the round's lines go to g_gathered and out at the end of the round (flushGathered).
bool g_gather = false;
// Calls of the write callbacks in the current round: with --round-interval-us, a round that got
// anything is followed by another without a poll, as logs-collector's transport does, because
// libcurl 7.88 may hold data it has read for a transfer it has yet to run without saying so in
// its timers (a poll then sleeps until the next packet or a timer).
uint64_t g_delivered = 0;
std::string g_gathered;

void onSignal(int) {
  int saved = errno;
  g_stop = 1;
  char byte = 1;
  ssize_t ignored = ::write(g_wake_write, &byte, 1);  // a full pipe already holds a wake-up
  (void)ignored;
  errno = saved;
}

template <typename... Args>
void complain(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = "raw_follow: " + fmt::format(format, std::forward<Args>(args)...) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

struct Kubeconfig {
  std::string server, ca_pem, token;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads "key: value" lines, list dashes and indentation ignored; the first of each key wins.
std::optional<Kubeconfig> readKubeconfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    complain("read kubeconfig {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  std::optional<std::string> server, ca, token;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = trim(raw);
    if (line.starts_with("- ")) line = trim(line.substr(2));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "server" && !server) server = std::string(value);
    if (key == "certificate-authority-data" && !ca) ca = std::string(value);
    if (key == "token" && !token) token = std::string(value);
  }
  if (!server || !ca || !token) {
    complain("kubeconfig {}: needs server, certificate-authority-data and token", path);
    return std::nullopt;
  }
  auto pem = kube::config_internal::DecodeBase64(*ca);
  if (!pem) {
    complain("kubeconfig {}: certificate-authority-data is not base64", path);
    return std::nullopt;
  }
  while (!server->empty() && server->back() == '/') server->pop_back();
  return Kubeconfig{*server, *pem, *token};
}

// When standard output is a pipe, opens the pipe again for a description of our own and makes that
// non-blocking, leaving the shared one as it is: a reader that stops reading then cannot hold up a
// stop, as a full pipe is waited for in poll() beside the self-pipe. Anything else is written as it
// is (a file or a terminal takes the lines at once).
void openOutput() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) g_out = fd;
}

// Writes every byte of `iov`; false when standard output fails or a stop ends the wait for it.
bool writeAll(iovec* iov, int count) {
  while (count > 0) {
    if (g_stop) return false;
    ssize_t n = ::writev(g_out, iov, count);
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{g_out, POLLOUT, 0}, {g_wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        g_output_error = errno;
        return false;
      }
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      g_output_error = errno;
      return false;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      iov++;
      count--;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// Writes out what --gather holds; false as writeAll.
bool flushGathered() {
  if (g_gathered.empty()) return true;
  iovec iov{g_gathered.data(), g_gathered.size()};
  bool ok = writeAll(&iov, 1);
  g_gathered.clear();
  return ok;
}

// Hands `iov` on to standard output: written at once, or with --gather appended to the round's
// buffer. What the buffer holds is written first when `iov` would not fit in it, and `iov` itself
// is written at once when it would not fit even in an empty buffer, so every byte keeps its place.
bool emit(iovec* iov, int count) {
  if (!g_gather) return writeAll(iov, count);
  size_t size = 0;
  for (int i = 0; i < count; i++) size += iov[i].iov_len;
  if (g_gathered.size() + size > kGatherCap && !flushGathered()) return false;
  if (size > kGatherCap) return writeAll(iov, count);
  for (int i = 0; i < count; i++) {
    g_gathered.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  }
  return true;
}

struct Stream {
  std::string name;  // "<pod>/<container>"
  std::string url;
  std::string tail;  // the unterminated end of what has arrived
  std::string error_body;
  long status = 0;
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

// Writes the whole lines of each chunk at once, behind the previous chunk's unterminated tail.
size_t onLogData(char* data, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Stream*>(user);
  const size_t n = size * nmemb;
  ++g_delivered;
  if (s->status == 0) curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->status);
  if (s->status != 200) {
    // An error answer: kept for the report, never written out as log lines.
    constexpr size_t kKept = 4096;
    if (s->error_body.size() < kKept) {
      s->error_body.append(data, std::min(n, kKept - s->error_body.size()));
    }
    return n;
  }
  const void* last = ::memrchr(data, '\n', n);
  size_t whole = last == nullptr ? 0
                                 : static_cast<size_t>(static_cast<const char*>(last) - data) + 1;
  if (whole == 0 && s->tail.size() + n <= kTailCap) {
    s->tail.append(data, n);
    return n;
  }
  if (whole == 0) whole = n;  // an overlong partial line goes out as it is
  iovec iov[2] = {{s->tail.data(), s->tail.size()}, {data, whole}};
  if (!emit(iov, 2)) return 0;
  s->tail.clear();
  size_t rest = n - whole;
  if (rest > kTailCap) {
    iovec out{data + whole, rest};
    if (!emit(&out, 1)) return 0;
  } else {
    s->tail.append(data + whole, rest);
  }
  return n;
}

size_t onListData(char* data, size_t size, size_t nmemb, void* user) {
  ++g_delivered;
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Each pod's containers, init containers first, as (pod, container); nothing when `body` is not a
// pod list.
using Containers = std::vector<std::pair<std::string, std::string>>;
std::optional<Containers> containersOf(const std::string& body) {
  json pods = json::parse(body, nullptr, false);
  if (pods.is_discarded() || !pods.is_object() || !pods.contains("items") ||
      !pods["items"].is_array()) {
    return std::nullopt;
  }
  Containers out;
  for (const auto& pod : pods["items"]) {
    if (!pod.is_object() || !pod.contains("metadata") || !pod.contains("spec")) return std::nullopt;
    std::string name = pod["metadata"].value("name", std::string());
    for (const char* kind : {"initContainers", "containers"}) {
      if (!pod["spec"].contains(kind) || !pod["spec"][kind].is_array()) continue;
      for (const auto& c : pod["spec"][kind]) {
        out.emplace_back(name, c.value("name", std::string()));
      }
    }
  }
  return out;
}

int64_t monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// Waits on the self-pipe until `until` (monotonic µs); false when a stop ended the wait.
bool waitUntil(int wake_fd, int64_t until) {
  for (;;) {
    if (g_stop) return false;
    int64_t left = until - monotonicMicros();
    if (left <= 0) return true;
    timespec timeout{static_cast<time_t>(left / 1'000'000),
                     static_cast<long>(left % 1'000'000) * 1000};
    pollfd fd{wake_fd, POLLIN, 0};
    int rc = ::ppoll(&fd, 1, &timeout, nullptr);
    if (rc > 0) return !g_stop;
    if (rc < 0 && errno != EINTR) return true;  // no way to wait: the round simply starts early
  }
}

// Runs the multi handle until no transfer is left (true), or until a stop is asked for, standard
// output fails or the multi handle fails (false). After each round `feed` may add transfers and
// answers whether it did (a new round then starts at once, unpaced), and `done` gets each finished
// transfer. With `round_interval_us` > 0 rounds start at most that often.
template <typename Feed, typename Done>
bool drive(CURLM* multi, int wake_fd, int64_t round_interval_us, Feed&& feed, Done&& done) {
  for (;;) {
    const int64_t round_start = round_interval_us > 0 ? monotonicMicros() : 0;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      complain("curl_multi_perform: {}", curl_multi_strerror(mc));
      return false;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        CURL* easy = m->easy_handle;
        CURLcode result = m->data.result;
        done(easy, result);
        ++g_delivered;
      }
    }
    if (!g_stop && g_output_error == 0) flushGathered();
    if (g_stop || g_output_error != 0) return false;
    if (feed()) continue;
    if (running == 0) return true;
    if (round_interval_us > 0 && !waitUntil(wake_fd, round_start + round_interval_us)) return false;
    const bool delivered = g_delivered != 0;
    g_delivered = 0;
    if (round_interval_us > 0 && delivered) continue;
    curl_waitfd wake{wake_fd, CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi, &wake, 1, 60'000, nullptr);
    if (g_stop) return false;
    if (mc != CURLM_OK) {
      complain("curl_multi_poll: {}", curl_multi_strerror(mc));
      return false;
    }
  }
}

CURL* newTransfer(const std::string& url, curl_slist* headers, const std::string& ca_pem) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  return curl;
}

void usage() {
  std::fputs(
      "usage: raw_follow [--tail-lines=N] [--round-interval-us=N] [--gather]\n"
      "                  <namespace> <label-selector>\n"
      "  follows every container of the matching pods, with the cluster and bearer token\n"
      "  of the kubeconfig named by KUBECONFIG\n",
      stderr);
}

// The value of "<name>=<digits>" as a number no larger than `max`; nothing when it is not one.
std::optional<long long> numberOption(std::string_view arg, std::string_view name, long long max) {
  std::string digits(arg.substr(name.size()));
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || v > max) return std::nullopt;
  return v;
}

int run(int argc, char** argv) {
  std::optional<long long> tail_lines;
  long long round_interval_us = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.starts_with("--tail-lines=")) {
      tail_lines = numberOption(a, "--tail-lines=", std::numeric_limits<long long>::max());
      if (!tail_lines) {
        usage();
        return 2;
      }
    } else if (a.starts_with("--round-interval-us=")) {
      auto v = numberOption(a, "--round-interval-us=", kMaxRoundIntervalUs);
      if (!v) {
        usage();
        return 2;
      }
      round_interval_us = *v;
    } else if (a == "--gather") {
      g_gather = true;
      g_gathered.reserve(kGatherCap);
    } else if (a.starts_with("-")) {
      usage();
      return 2;
    } else {
      args.emplace_back(a);
    }
  }
  if (args.size() != 2) {
    usage();
    return 2;
  }
  const std::string& ns = args[0];
  const std::string& selector = args[1];
  const char* kubeconfig_path = std::getenv("KUBECONFIG");
  if (kubeconfig_path == nullptr || *kubeconfig_path == '\0') {
    complain("KUBECONFIG is not set");
    return 1;
  }
  auto config = readKubeconfig(kubeconfig_path);
  if (!config) return 1;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    complain("pipe: {}", std::strerror(errno));
    return 1;
  }
  g_wake_read = wake[0];
  g_wake_write = wake[1];
  openOutput();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write returns at once
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    complain("curl_global_init failed");
    return 1;
  }
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  const std::string auth = "Authorization: Bearer " + config->token;
  curl_slist* log_headers = curl_slist_append(nullptr, auth.c_str());
  curl_slist* list_headers = curl_slist_append(nullptr, auth.c_str());
  list_headers = curl_slist_append(list_headers, "Accept: application/json");

  int status = 0;
  std::vector<Stream> streams;
  bool multiplexed = false;  // the server speaks HTTP/2
  // The pod list goes through the multi handle too, so its connection is kept for the logs.
  {
    std::string url = fmt::format("{}/api/v1/namespaces/{}/pods?labelSelector={}", config->server,
                                  percentEncode(ns), percentEncode(selector));
    CURL* list = newTransfer(url, list_headers, config->ca_pem);
    if (list == nullptr) {
      complain("curl_easy_init failed");
      return 1;
    }
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(list, CURLOPT_WRITEFUNCTION, onListData);
    curl_easy_setopt(list, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(list, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(list, CURLOPT_TIMEOUT, 120L);
    curl_multi_add_handle(multi, list);
    std::optional<CURLcode> result;
    bool finished = drive(
        multi, wake[0], round_interval_us, [] { return false; },
        [&](CURL*, CURLcode rc) { result = rc; });
    long version = 0;
    curl_easy_getinfo(list, CURLINFO_HTTP_VERSION, &version);
    multiplexed = version == CURL_HTTP_VERSION_2_0;
    long code = 0;
    curl_easy_getinfo(list, CURLINFO_RESPONSE_CODE, &code);
    curl_multi_remove_handle(multi, list);
    curl_easy_cleanup(list);
    if (!finished || !result) {
      status = g_stop ? 0 : 1;
    } else if (*result != CURLE_OK) {
      complain("list pods: {}", error[0] != '\0' ? error : curl_easy_strerror(*result));
      status = 1;
    } else if (code != 200) {
      complain("list pods: status {}: {}", code, body);
      status = 1;
    } else if (auto containers = containersOf(body); !containers) {
      complain("list pods: not a pod list: {}", body.substr(0, 200));
      status = 1;
    } else {
      streams.reserve(containers->size());  // the transfers point into the vector: it never grows
      for (const auto& [pod, container] : *containers) {
        Stream& s = streams.emplace_back();
        s.name = pod + "/" + container;
        s.url = fmt::format("{}/api/v1/namespaces/{}/pods/{}/log?container={}&follow=true",
                            config->server, percentEncode(ns), percentEncode(pod),
                            percentEncode(container));
        if (tail_lines) s.url += fmt::format("&tailLines={}", *tail_lines);
      }
    }
  }

  if (status == 0 && !g_stop) {
    if (streams.empty()) complain("no pods in {} match {}", ns, selector);
    for (auto& s : streams) {
      s.curl = newTransfer(s.url, log_headers, config->ca_pem);
      if (s.curl == nullptr) {
        complain("{}: curl_easy_init failed", s.name);
        status = 1;
        break;
      }
      curl_easy_setopt(s.curl, CURLOPT_WRITEFUNCTION, onLogData);
      curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &s);
      curl_easy_setopt(s.curl, CURLOPT_PRIVATE, &s);
      curl_easy_setopt(s.curl, CURLOPT_ERRORBUFFER, s.error);
    }
    // Over HTTP/2 the transfers join the multi handle one at a time. A transfer that finds every
    // connection full opens a new one, and libcurl (7.88) does not make the next transfers wait for
    // that connection: added together, each would open a connection of its own. So when a transfer
    // has not sent its request in the round after it joined (it waits for a connection), the next
    // joins only after its answer has come (the connection is up and the server's settings are
    // known) and so finds room on it.
    size_t next = 0;
    Stream* opening = nullptr;  // the transfer whose new connection the next one waits for
    auto feed = [&] {
      if (next > 0 && opening == nullptr && multiplexed && streams[next - 1].curl != nullptr) {
        curl_off_t sent_at = 0;
        curl_easy_getinfo(streams[next - 1].curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
        if (sent_at == 0) opening = &streams[next - 1];
      }
      if (opening != nullptr && opening->curl != nullptr) {
        long code = 0;
        curl_easy_getinfo(opening->curl, CURLINFO_RESPONSE_CODE, &code);
        if (code == 0) return false;
      }
      opening = nullptr;
      if (next == streams.size()) return false;
      do {
        curl_multi_add_handle(multi, streams[next++].curl);
      } while (!multiplexed && next < streams.size());
      return true;
    };
    if (status == 0) {
      bool ended = drive(multi, wake[0], round_interval_us, feed, [&](CURL* easy, CURLcode rc) {
        char* stream = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &stream);
        auto* s = reinterpret_cast<Stream*>(stream);
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (rc != CURLE_OK) {
          if (g_output_error == 0 && !g_stop) {
            complain("{}: {}", s->name, s->error[0] != '\0' ? s->error : curl_easy_strerror(rc));
            status = 1;
          }
        } else if (code != 200) {
          complain("{}: status {}: {}", s->name, code, s->error_body);
          status = 1;
        } else if (!s->tail.empty()) {
          // The log's last line had no line feed; it gets one so it stays a line of its own.
          char nl = '\n';
          iovec iov[2] = {{s->tail.data(), s->tail.size()}, {&nl, 1}};
          emit(iov, 2);
          s->tail.clear();
        }
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        s->curl = nullptr;
      });
      // A stop ends the run normally; any other early end has been reported already.
      if (!ended && !g_stop && g_output_error == 0) status = 1;
    }
  }
  if (g_output_error != 0) {
    complain("write standard output: {}", std::strerror(g_output_error));
    status = 1;
  }

  for (auto& s : streams) {
    if (s.curl == nullptr) continue;
    curl_multi_remove_handle(multi, s.curl);
    curl_easy_cleanup(s.curl);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(log_headers);
  curl_slist_free_all(list_headers);
  curl_global_cleanup();
  if (g_out != STDOUT_FILENO) ::close(g_out);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
