// The driver that runs the fuzz targets as tests: a fault a mutation reaches must fail the run,
// name the input, save it for replay and be found again by the same series; a target without a
// fault must pass.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/context.h"
#include "test/process/subprocess.h"

namespace {

namespace fs = std::filesystem;

// The defaults stand for a run that never started; `status` is also -1 when the wait fails, so a
// non-zero status alone doesn't prove that the target failed.
struct Outcome {
  int status = -1;
  std::string err;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/fuzz-driver-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "corpus");
    // Each string is both file name and content, so it can't hold a slash. "<" and ">" never stand
    // side by side here, but dropping the "a" from "<a>" gives the "<>" that triggers a fault. The
    // count of three is expected in the passing run's output.
    for (const char* seed : {"<a>", "x > y", "a<b"}) {
      std::ofstream(dir_ / "corpus" / seed) << seed;
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Blocks until the child ends or five minutes pass. `args` is a copy, so putting the program
  // first leaves the caller's list fit for a second run.
  Outcome run(const std::string& fault, std::vector<std::string> args) {
    args.insert(args.begin(), DRIVER_TEST_TARGET);
    auto p = testing_support::Subprocess::Start({.argv = args, .set_env = {"FAULT=" + fault}});
    EXPECT_TRUE(p.has_value());
    if (!p) return {};
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(),
                                              std::chrono::minutes(5));
    auto status = (*p)->Wait(ctx);
    cancel();
    EXPECT_TRUE(status.has_value());
    return {status.value_or(-1), (*p)->Stderr()};
  }

  std::string corpus() const { return (dir_ / "corpus").string(); }
  std::string artifact() const { return (dir_ / "found-crash").string(); }
  // Ends in the middle of a file name: "found-" plus "crash" gives the path that `artifact()`
  // returns, for either fault.
  std::string prefix() const { return "--artifact-prefix=" + (dir_ / "found-").string(); }

  fs::path dir_;
};

TEST_F(DriverTest, TargetWithoutFaultPassesAfterSeedsAndMutations) {
  const Outcome r = run("", {"--runs=5000", "--seconds=600", corpus()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("3 seeds and 5000 mutations of them"), std::string::npos) << r.err;
}

TEST_F(DriverTest, FaultFoundByMutationFailsNamesSavesAndReplays) {
  for (const char* fault : {"check", "crash"}) {
    SCOPED_TRACE(fault);
    const std::vector<std::string> args = {"--runs=200000", "--seconds=600", "--seed=7", prefix(),
                                           corpus()};
    const Outcome first = run(fault, args);
    EXPECT_NE(first.status, 0) << first.err;
    std::smatch m;
    // `m` holds iterators into `first.err`, so `first` must stay alive and unchanged until `m[1]`
    // is compared with the second run's output.
    ASSERT_TRUE(std::regex_search(first.err, m,
                                  std::regex(R"(failing input is (mutation \d+ \(--seed=7\)))")))
        << first.err;
    // The null write prints no such text, so only the check has a message to look for.
    if (std::string_view(fault) == "check") {
      EXPECT_NE(first.err.find("invariant broken"), std::string::npos) << first.err;
    }

    std::ifstream saved(artifact(), std::ios::binary);
    ASSERT_TRUE(saved.good()) << first.err;
    const std::string input((std::istreambuf_iterator<char>(saved)),
                            std::istreambuf_iterator<char>());
    EXPECT_NE(input.find("<>"), std::string::npos) << input;

    // The series depends only on the seed: the same mutation fails again.
    const Outcome again = run(fault, args);
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.err.find(m[1].str()), std::string::npos) << again.err;

    const Outcome replay = run(fault, {artifact()});
    EXPECT_NE(replay.status, 0) << replay.err;
    EXPECT_NE(replay.err.find("failing input is the file " + artifact()), std::string::npos)
        << replay.err;
    // Otherwise the "crash" pass could read the input saved by the "check" pass.
    fs::remove(artifact());
  }
}

TEST_F(DriverTest, FailingSeedIsNamedBeforeAnyMutation) {
  std::ofstream(dir_ / "corpus" / "planted") << "a<>b";
  const Outcome r = run("check", {corpus()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("failing input is the seed " + (dir_ / "corpus" / "planted").string()),
            std::string::npos)
      << r.err;
}

TEST_F(DriverTest, BadArgumentsAreRefused) {
  // In order: no arguments, a count that isn't a number, an unknown flag, a missing path. FAULT is
  // empty, so a planted fault can't cause the non-zero status.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"--runs=many", corpus()},
                                             {"--frobnicate", corpus()},
                                             {"--seconds=1", (dir_ / "none").string()}}) {
    const Outcome r = run("", args);
    EXPECT_NE(r.status, 0) << r.err;
  }
}

}  // namespace
