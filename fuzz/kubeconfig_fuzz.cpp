// Kubeconfig files: any bytes, in one file or merged from two, end in a configuration or an
// error, and an error never quotes a credential the file holds (tokens, passwords, key data).
// A line "#next-file" splits the input into the two files.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "fuzz/check.h"
#include "kube/config/kubeconfig.h"

namespace {

std::string dir;

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  FUZZ_CHECK(f.good(), path);
}

size_t occurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

// The credentials the file names, as far as a plain reading of it finds them.
std::vector<std::string> secretsIn(std::string_view text) {
  std::vector<std::string> out;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap() || !root["users"].IsSequence()) return out;
    for (const auto& entry : root["users"]) {
      if (!entry.IsMap() || !entry["user"].IsMap()) continue;
      for (const char* key : {"token", "password", "client-key-data"}) {
        YAML::Node v = entry["user"][key];
        if (v.IsScalar()) out.push_back(v.Scalar());
      }
    }
  } catch (const YAML::Exception&) {
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A file may name /dev/stdin as its certificate; reading it must not wait for a terminal.
  if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
  char tmpl[] = "/tmp/kubeconfig-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir = tmpl;
  // A test run of the target ends through exit(); its scratch files go with it.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSplit = "\n#next-file\n";
  const size_t split = text.find(kSplit);
  std::vector<std::string> paths = {dir + "/config"};
  writeFile(paths[0], text.substr(0, split));
  if (split != std::string_view::npos) {
    paths.push_back(dir + "/second");
    writeFile(paths[1], text.substr(split + kSplit.size()));
  }

  auto cfg = kube::KubeconfigConfigFromFiles(paths);
  if (cfg) return 0;
  const std::string& message = cfg.error().Message();
  FUZZ_CHECK(!message.empty(), text);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string_view file = i == 0 ? text.substr(0, split)
                                         : text.substr(split + kSplit.size());
    for (const std::string& secret : secretsIn(file)) {
      // A credential that also stands elsewhere in the input (as a name, say) may be quoted as
      // that; only one that appears once, as the credential, must never be.
      if (secret.size() < 8 || occurrences(text, secret) != 1) continue;
      FUZZ_CHECK(message.find(secret) == std::string::npos, message);
    }
  }
  return 0;
}
