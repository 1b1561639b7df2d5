/*
 * Tries the environment before touching the file system. The file is looked up with stat ahead of
 * the read, so that a missing file earns a hint about the variable while other lookup and read
 * failures keep prefixes of their own.
 */
#include "extension-framework/pkg/podinfo/podinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "support/os.h"

namespace extension_framework::podinfo {

support::Result<std::string> GetPodNamespace() { return GetPodNamespaceFrom(kNamespaceFile); }

support::Result<std::string> GetPodNamespaceFrom(const std::string& namespace_file) {
  if (const char* ns = std::getenv("POD_NAMESPACE"); ns != nullptr && *ns != '\0') return ns;
  struct stat st;
  if (::stat(namespace_file.c_str(), &st) != 0) {
    // Copied first, since building the error text could change errno before the ENOENT test.
    int err = errno;
    auto cause = support::PathError("stat", namespace_file, err);
    if (err == ENOENT) {
      return support::Wrap(
          cause, "not running in-cluster, please set environment variable 'POD_NAMESPACE'");
    }
    return support::Wrap(cause, "check namespace file");
  }
  auto content = support::ReadFile(namespace_file);
  if (!content) return support::Wrap(content.error(), "read namespace file");
  return *content;
}

}  // namespace extension_framework::podinfo
