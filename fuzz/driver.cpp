// A main() for the fuzz targets outside libFuzzer, so that every target is also an ordinary test
// of the normal build (and, in a sanitizer build, a short fuzzing run of its own):
//
//   fuzz__<target> [--seconds=S] [--runs=N] [--seed=K] [--artifact-prefix=P] DIR_OR_FILE...
//
// A directory is a corpus: each of its files is run as it is, then a series of mutations of them
// (bit flips, byte changes, inserts, deletes, copies and splices between seeds) until N inputs
// or S seconds have gone, whichever comes first. The series depends only on K and the seeds, so
// a failure is reproducible: it is named by its number, and its input is written to <P>crash
// (and shown on stderr). Files given alone are only replayed, which is how such an input is
// checked again. A crash, a sanitizer report or a broken check (an abort) fails the run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define LC_FUZZ_SANITIZED 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Inputs grow by inserts and splices; past this they only cost time.
constexpr size_t kMaxInputBytes = 64 * 1024;

struct Seed {
  std::string name;
  std::string data;
};

// What the failure report needs, kept where a signal handler can reach it without allocating.
struct Current {
  const uint8_t* data = nullptr;
  size_t size = 0;
  char what[512] = {};
  char artifact[4096] = {};
};
Current current;

void writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}

void writeText(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

// Async-signal-safe: names the input, saves it, and shows up to 4 KiB of it with C escapes.
void reportCurrent() {
  if (current.data == nullptr) return;
  writeText(STDERR_FILENO, "\n==== fuzz driver: the failing input is ");
  writeText(STDERR_FILENO, current.what);
  writeText(STDERR_FILENO, "\n");
  if (current.artifact[0] != '\0') {
    const int fd = ::open(current.artifact, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, current.data, current.size);
      ::close(fd);
      writeText(STDERR_FILENO, "==== saved to ");
      writeText(STDERR_FILENO, current.artifact);
      writeText(STDERR_FILENO, " (replay: give that file as the only argument)\n");
    }
  }
  char buf[4 * 256];
  size_t used = 0;
  const size_t shown = std::min<size_t>(current.size, 4096);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = current.data[i];
    if (c == '\\' || c == '"') {
      buf[used++] = '\\';
      buf[used++] = static_cast<char>(c);
    } else if (c == '\n') {
      buf[used++] = '\\';
      buf[used++] = 'n';
    } else if (c >= 0x20 && c < 0x7f) {
      buf[used++] = static_cast<char>(c);
    } else {
      // Three octal digits, so that the character after it cannot be read as one of them.
      buf[used++] = '\\';
      buf[used++] = static_cast<char>('0' + (c >> 6));
      buf[used++] = static_cast<char>('0' + ((c >> 3) & 7));
      buf[used++] = static_cast<char>('0' + (c & 7));
    }
    if (used > sizeof(buf) - 8) {
      writeAll(STDERR_FILENO, buf, used);
      used = 0;
    }
  }
  writeAll(STDERR_FILENO, "\"", 1);
  writeAll(STDERR_FILENO, buf, used);
  writeText(STDERR_FILENO, current.size > shown ? "\"...\n" : "\"\n");
  current.data = nullptr;
}

void onFatalSignal(int sig) {
  reportCurrent();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

#ifdef LC_FUZZ_SANITIZED
// GCC links UBSan's runtime apart from AddressSanitizer's, so UBSan's halt never reaches the
// death callback; an abort does reach our handler. Options given in UBSAN_OPTIONS still win.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:abort_on_error=1"; }
#endif

namespace {

void installReporters() {
  // A broken check aborts; under a sanitizer every other fault ends in its death callback, whose
  // report we keep, so only the abort is caught here. Without one, the crash signals are ours.
  std::vector<int> sigs = {SIGABRT};
#ifdef LC_FUZZ_SANITIZED
  __sanitizer_set_death_callback(reportCurrent);
#else
  sigs.insert(sigs.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
#endif
  for (int sig : sigs) {
    struct sigaction sa = {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void run(const std::string& data) {
  // A copy of exactly the input's size, so that a read past its end is a read past an allocation;
  // like libFuzzer, never a null pointer, even for the empty input.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
  std::memcpy(copy.get(), data.data(), data.size());
  current.data = copy.get();
  current.size = data.size();
  LLVMFuzzerTestOneInput(copy.get(), data.size());
  current.data = nullptr;
}

void setWhat(const char* what, const std::string& name) {
  std::snprintf(current.what, sizeof(current.what), "%s%s", what, name.c_str());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fuzz::Fail("cannot read input", path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that change how the parsers of JSON, YAML, selectors, flags and durations read a text.
constexpr std::string_view kInteresting = "\"\\{}[],:\n\r\t\0 -+.eE0129=!()/#'&|~^$*?@%";

class Mutator {
 public:
  Mutator(const std::vector<Seed>& seeds, uint64_t seed) : seeds_(seeds), rng_(seed) {}

  std::string Next(std::string& from) {
    const Seed& base = seeds_[rng_.Between(0, seeds_.size() - 1)];
    from = base.name;
    std::string s = base.data;
    const size_t steps = rng_.Next() % 8 == 0 ? rng_.Between(2, 16) : rng_.Between(1, 3);
    for (size_t i = 0; i < steps; ++i) mutate(s);
    if (s.size() > kMaxInputBytes) s.resize(kMaxInputBytes);
    return s;
  }

 private:
  char byte() {
    return rng_.Next() % 2 == 0 ? kInteresting[rng_.Between(0, kInteresting.size() - 1)]
                                : static_cast<char>(rng_.Next() & 0xff);
  }
  size_t pos(const std::string& s) { return rng_.Between(0, s.size()); }
  // A piece of some seed: its tokens and structure are what the parsers meet in practice.
  std::string chunk() {
    const std::string& d = seeds_[rng_.Between(0, seeds_.size() - 1)].data;
    if (d.empty()) return std::string(1, byte());
    const size_t at = rng_.Between(0, d.size() - 1);
    return d.substr(at, rng_.Between(1, std::min<size_t>(64, d.size() - at)));
  }

  void mutate(std::string& s) {
    switch (rng_.Next() % 8) {
      case 0:  // flip one bit
        if (!s.empty()) {
          const auto bit = rng_.Between(0, 7);  // drawn before the byte, so seeds replay as before
          char& c = s[rng_.Between(0, s.size() - 1)];
          c = static_cast<char>(c ^ (1u << bit));
        }
        break;
      case 1:  // change one byte
        if (!s.empty()) s[rng_.Between(0, s.size() - 1)] = byte();
        break;
      case 2: {  // insert a few bytes
        const size_t n = rng_.Between(1, 4);
        const size_t at = pos(s);
        for (size_t i = 0; i < n; ++i) s.insert(s.begin() + static_cast<ptrdiff_t>(at), byte());
        break;
      }
      case 3: {  // delete a range
        if (s.empty()) break;
        const size_t at = rng_.Between(0, s.size() - 1);
        s.erase(at, rng_.Between(1, std::min<size_t>(32, s.size() - at)));
        break;
      }
      case 4: {  // copy a range of the input elsewhere in it
        if (s.empty()) break;
        const size_t at = rng_.Between(0, s.size() - 1);
        const std::string piece = s.substr(at,
                                           rng_.Between(1, std::min<size_t>(64, s.size() - at)));
        s.insert(pos(s), piece);
        break;
      }
      case 5:  // insert a piece of a seed
        s.insert(pos(s), chunk());
        break;
      case 6: {  // splice: this input's start, another seed's end
        const std::string& other = seeds_[rng_.Between(0, seeds_.size() - 1)].data;
        s = s.substr(0, pos(s)) + other.substr(rng_.Between(0, other.size()));
        break;
      }
      default:  // cut the input short
        s.resize(pos(s));
        break;
    }
  }

  const std::vector<Seed>& seeds_;
  fuzz::Prng rng_;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: fuzz-target [--seconds=S] [--runs=N] [--seed=K] [--artifact-prefix=P] "
               "CORPUS_DIR_OR_FILE...\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  uint64_t runs = 1'000'000;
  uint64_t seed = 1;
  std::string artifact_prefix;
  std::vector<std::filesystem::path> dirs, files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> const char* {
      return a.starts_with(flag) ? argv[i] + flag.size() : nullptr;
    };
    char* end = nullptr;
    if (const char* v = value("--seconds=")) {
      seconds = std::strtod(v, &end);
    } else if (const char* v = value("--runs=")) {
      runs = std::strtoull(v, &end, 10);
    } else if (const char* v = value("--seed=")) {
      seed = std::strtoull(v, &end, 10);
    } else if (const char* v = value("--artifact-prefix=")) {
      artifact_prefix = v;
      end = const_cast<char*>(v) + std::strlen(v);
    } else if (a.starts_with("-")) {
      usage(("unknown option " + std::string(a)).c_str());
    } else if (std::filesystem::is_directory(argv[i])) {
      dirs.emplace_back(argv[i]);
      continue;
    } else {
      files.emplace_back(argv[i]);
      continue;
    }
    if (end == nullptr || *end != '\0') usage(("bad value in " + std::string(a)).c_str());
  }
  if (dirs.empty() && files.empty()) usage("no corpus directory and no input file");
  if (!artifact_prefix.empty()) {
    std::snprintf(current.artifact, sizeof(current.artifact), "%scrash", artifact_prefix.c_str());
  }

  installReporters();
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  for (const auto& f : files) {
    setWhat("the file ", f.string());
    run(readFile(f));
  }
  if (dirs.empty()) {
    std::fprintf(stderr, "fuzz driver: %zu inputs replayed\n", files.size());
    return 0;
  }

  std::vector<Seed> seeds;
  for (const auto& d : dirs) {
    std::vector<std::filesystem::path> in_dir;
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      if (e.is_regular_file()) in_dir.push_back(e.path());
    }
    // Directory order is the file system's; the series must not depend on it.
    std::sort(in_dir.begin(), in_dir.end());
    for (const auto& p : in_dir) seeds.push_back({p.string(), readFile(p)});
  }
  if (seeds.empty()) usage("the corpus directories hold no file");

  uint64_t done = 0;
  setWhat("the empty input", "");
  run({});
  for (const Seed& s : seeds) {
    setWhat("the seed ", s.name);
    run(s.data);
    ++done;
  }

  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::duration<double>(seconds);
  Mutator mutator(seeds, seed);
  std::string from;
  uint64_t n = 0;
  for (; n < runs; ++n) {
    // The clock is read every few inputs only: some targets take microseconds per input.
    if (n % 16 == 0 && std::chrono::steady_clock::now() - start >= budget) break;
    const std::string input = mutator.Next(from);
    std::snprintf(current.what, sizeof(current.what), "mutation %llu (--seed=%llu) of %s",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(seed),
                  from.c_str());
    run(input);
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "fuzz driver: %llu seeds and %llu mutations of them in %.2f s, no failure\n",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(n), took);
  return 0;
}
