/*
 * Checks the lookup order and the exact error texts against real files. The fixture gives each
 * test its own temporary directory and an unset variable, and clears both again afterwards, so the
 * tests do not depend on each other or on the caller's environment.
 */
#include "extension-framework/pkg/podinfo/podinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace extension_framework::podinfo {
namespace {

namespace fs = std::filesystem;

class PodNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/podinfo_test.XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so the template must be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // An inherited value would win over the file and hide the file cases.
    unsetenv("POD_NAMESPACE");
  }
  void TearDown() override {
    unsetenv("POD_NAMESPACE");
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& content) {
    auto path = dir_ / "namespace";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir_;
};

TEST_F(PodNamespace, EnvironmentComesFirstUnlessEmpty) {
  std::string file = Write("from-file");
  setenv("POD_NAMESPACE", "from-env", 1);
  EXPECT_EQ(GetPodNamespaceFrom(file).value(), "from-env");
  // Set but empty is a different state from unset, and it too must fall through to the file.
  setenv("POD_NAMESPACE", "", 1);
  EXPECT_EQ(GetPodNamespaceFrom(file).value(), "from-file");
}

TEST_F(PodNamespace, FileContentIsTakenAsItIs) {
  EXPECT_EQ(GetPodNamespaceFrom(Write("team-a\n")).value(), "team-a\n");
  EXPECT_EQ(GetPodNamespaceFrom(Write(" spaced ")).value(), " spaced ");
}

TEST_F(PodNamespace, FailuresSayWhatWentWrong) {
  std::string missing = dir_ / "missing";
  auto r = GetPodNamespaceFrom(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "not running in-cluster, please set environment variable 'POD_NAMESPACE': stat " +
                missing + ": no such file or directory");

  // A directory where the file should be can be looked up but not read.
  auto r2 = GetPodNamespaceFrom(dir_);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(),
            "read namespace file: read " + dir_.string() + ": is a directory");

  // A lookup through something that is not a directory fails otherwise than "missing".
  std::string under_file = Write("x") + "/namespace";
  auto r3 = GetPodNamespaceFrom(under_file);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Message(), "check namespace file: stat " + under_file + ": not a directory");
}

TEST_F(PodNamespace, DefaultLocationHonoursTheEnvironmentToo) {
  setenv("POD_NAMESPACE", "env-ns", 1);
  // With the variable set the default file is not consulted, so this passes inside and outside a
  // cluster.
  EXPECT_EQ(GetPodNamespace().value(), "env-ns");
}

}  // namespace
}  // namespace extension_framework::podinfo
