// Lives on the run context so the tests can signal it: prints "ready" once the handling is set
// up, "canceled" once the run context ends, and then either waits to be ended by a second signal
// or, with the argument "return", returns from main (exit status 0).
#include <cstdio>
#include <string_view>
#include <thread>

#include "extension-framework/pkg/signal/signal.h"

namespace sig = extension_framework::signal;

int main(int argc, char** argv) {
  support::Context ctx = sig::GetContextWithOSSignalHandler();
  if (!(sig::GetContextWithOSSignalHandler() == ctx)) {
    std::puts("second call gave another context");
    return 2;
  }
  // A thread started after the set-up must not be the one a signal kills.
  std::jthread worker([ctx] {
    ctx.Wait();
    std::puts("canceled");
    std::fflush(stdout);
  });
  std::puts("ready");
  std::fflush(stdout);
  worker.join();
  if (argc > 1 && std::string_view(argv[1]) == "return") return 0;
  support::Context::Background().Wait();  // until the second signal ends the process
}
