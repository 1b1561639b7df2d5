/*
 * Runs a kube-sim process for one test and carries HTTP requests to it. Start makes a temporary
 * dir, launches the binary there, learns its address from the readiness line on its standard
 * output, and then loads the token and the CA from the dir. Control and Api both go through
 * request, which uses a new curl handle for each call, checks the server against that CA and turns
 * a status outside 2xx into an error. The destructor stops the process before it removes the dir,
 * and it also cleans up after a Start that fails part way.
 */
#include "test/kube-sim/kube_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/process.h"

namespace kubesim {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(60);
constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr std::string_view kReadyPrefix = "kube-sim listening on ";

// A file that cannot be opened reads as an empty string, which is how Start notices a missing
// token or CA.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The caller's choice wins, then a non-empty environment variable, then the path compiled in
// through the macro of the same name.
std::string binaryPath(const Options& options) {
  if (!options.binary.empty()) return options.binary;
  if (const char* env = std::getenv("KUBE_SIM_BINARY"); env != nullptr && *env != '\0') return env;
  return KUBE_SIM_BINARY;
}

// Waits for a child to exit within `deadline`, through a pidfd so no polling loop is needed.
bool waitExit(pid_t pid, std::chrono::milliseconds deadline) {
  // Without a pidfd (a kernel before 5.3) the wait below has no deadline.
  if (auto pidfd = support::OpenPidfd(pid)) {
    pollfd p{pidfd->Get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(deadline.count()));
    } while (r < 0 && errno == EINTR);
    // Zero means the deadline passed with the child still running and unreaped, so the caller can
    // send a stronger signal and wait again.
    if (r == 0) return false;
  }
  // The pidfd only tells that the child has ended; waitpid is what collects it, so no zombie stays
  // behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// libcurl may call this several times for one response. Returning any other count than it passed
// in would make it abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

support::Result<std::unique_ptr<KubeSim>> KubeSim::Start(Options options) {
  // The global setup has to come before the first easy handle, and the flag lets several calls of
  // Start share one run of it.
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // The object exists before anything is acquired, so each early return below cleans up through
  // the destructor, which skips a dir or a pid that was not set yet.
  std::unique_ptr<KubeSim> sim(new KubeSim());
  // mkdtemp writes the final name over the X characters, so it needs a mutable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kube-sim-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return support::Errorf("kube-sim: create temp dir: {}", std::strerror(errno));
  }
  sim->dir_ = tmpl;

  std::vector<std::string> args = {binaryPath(options),
                                   "--dir",
                                   sim->dir_,
                                   "--port",
                                   "0",
                                   "--max-streams",
                                   std::to_string(options.max_streams)};
  if (options.http1_only) args.push_back("--http1-only");
  if (!options.scenario.empty()) {
    args.push_back("--scenario");
    args.push_back(options.scenario);
  }
  args.insert(args.end(), options.extra_flags.begin(), options.extra_flags.end());
  // A file, unlike a pipe that nobody drains, cannot fill up and block the child, and its text can
  // be quoted when the start fails.
  std::string err_path = sim->dir_ + "/kube-sim.stderr";
  // kube-sim keeps our standard input and our signal mask and actions.
  auto child = support::StartProcess(
      {.argv = std::move(args),
       .out = support::Stdio::Pipe(),
       .err = support::Stdio::File(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600),
       .reset_signals = false});
  if (!child) return support::Wrap(child.error(), "kube-sim");
  // Recorded at once, so that a failure further down still stops the child.
  sim->pid_ = child->pid;
  support::UniqueFd out = std::move(child->out);

  // Read the readiness line; the deadline only guards against a hang.
  std::string line;
  // A fixed end point rather than a timeout per poll: partial reads and interrupted calls all draw
  // on the same 60 seconds.
  auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  bool ready = false;
  while (!ready) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    ssize_t n = ::read(out.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The line may arrive in pieces, so they are gathered until a newline shows up.
    line.append(buf, static_cast<size_t>(n));
    ready = line.find('\n') != std::string::npos;
  }
  out.Reset();
  if (!ready || line.rfind(kReadyPrefix, 0) != 0) {
    std::string err = readFile(err_path);
    return support::Errorf("kube-sim did not become ready (stdout {:?}, stderr {:?})", line, err);
  }
  sim->server_ = line.substr(kReadyPrefix.size(), line.find('\n') - kReadyPrefix.size());
  sim->port_ = std::atoi(sim->server_.substr(sim->server_.rfind(':') + 1).c_str());
  sim->token_ = readFile(sim->dir_ + "/token");
  sim->ca_pem_ = readFile(sim->dir_ + "/ca.crt");
  if (sim->token_.empty() || sim->ca_pem_.empty()) {
    return support::Errorf("kube-sim: state files missing in {}", sim->dir_);
  }
  return sim;
}

// The process gets 10 seconds to end after SIGTERM and is then killed. The dir goes last, since a
// running process could still use it.
KubeSim::~KubeSim() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!waitExit(pid_, kStopDeadline)) {
      ::kill(pid_, SIGKILL);
      waitExit(pid_, kStopDeadline);
    }
  }
  if (!dir_.empty()) {
    // With an error_code the removal reports a failure instead of throwing, and an exception must
    // not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

support::Result<std::string> KubeSim::request(std::string_view method, std::string_view path,
                                              std::string_view body, std::string_view content_type,
                                              bool authenticate) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return support::Error("kube-sim: curl_easy_init failed");
  std::string url = server_ + std::string(path);
  // A string_view need not end in a null byte, but curl takes C strings here.
  std::string method_text(method);
  std::string response;
  curl_slist* headers = nullptr;
  std::string auth = "Authorization: Bearer " + token_;
  if (authenticate) headers = curl_slist_append(headers, auth.c_str());
  std::string ct = "Content-Type: " + std::string(content_type);
  // A POST, PUT or PATCH is given a content type even when its body is empty. The same condition
  // guards the body options below, so the two must change together.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    headers = curl_slist_append(headers, ct.c_str());
  }
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_blob ca{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kube-sim-fixture");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // curl keeps only the pointer, so the body must stay alive until the transfer ends. The
    // explicit size lets it hold null bytes, as raw log text may. This option alone would make the
    // request a POST; CURLOPT_CUSTOMREQUEST keeps the caller's method.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // The handle only refers to the list, so it can be freed no earlier than after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return support::Errorf("kube-sim: {} {}: {}", method, path, curl_easy_strerror(rc));
  }
  if (code < 200 || code >= 300) {
    return support::Errorf("kube-sim: {} {}: status {}: {}", method, path, code, response);
  }
  return response;
}

support::Result<std::string> KubeSim::Control(std::string_view method, std::string_view path,
                                              std::string_view body) {
  return request(method, path, body, "application/json", false);
}

support::Result<std::string> KubeSim::Api(std::string_view method, std::string_view path,
                                          std::string_view body, std::string_view content_type) {
  return request(method, path, body, content_type, true);
}

// Parsing without exceptions yields a discarded value on bad input, so callers can loop over the
// result unchecked. An empty array can therefore mean a failed call as well as an empty journal.
nlohmann::json KubeSim::Journal() {
  auto r = Control("GET", "/__sim/journal");
  if (!r) return nlohmann::json::array();
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return nlohmann::json::array();
  return j;
}

std::string FindKubectl() {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/a:/b" the rounds start at 0 and 3 and try "/a/kubectl" and "/b/kubectl"; start then
  // becomes 6, past the size of 5, and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/kubectl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The seconds are read as a double to keep the fraction, and tm_sec stays 0. For
// 03:04:05.123456789 the calendar part gives 03:04:00 and 5.123456789 seconds are added. timegm
// reads the fields as UTC, whatever the local time zone is.
std::chrono::system_clock::time_point JournalTime(const nlohmann::json& entry) {
  std::string t = entry.value("time", "");
  std::tm tm{};
  double seconds = 0;
  std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &seconds);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::duration<double>(seconds));
}

const std::string& ExtensionCrd() {
  static const std::string crd = R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "extensions.clusters.zelto.tessaly.com"},
    "spec": {"group": "clusters.zelto.tessaly.com", "scope": "Namespaced",
             "names": {"kind": "Extension", "listKind": "ExtensionList",
                       "plural": "extensions", "singular": "extension"},
             "versions": [{"name": "v1alpha1", "served": true, "storage": true,
                           "subresources": {"status": {}},
                           "schema": {"openAPIV3Schema": {"type": "object",
                               "x-kubernetes-preserve-unknown-fields": true}}}]}})";
  return crd;
}

}  // namespace kubesim
