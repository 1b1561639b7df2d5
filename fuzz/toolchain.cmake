# The compiler and instrumentation of the fuzzing build: clang 16 from Debian, with libFuzzer and
# the sanitizer runtimes of libclang-rt-16-dev. Everything is built with coverage for libFuzzer and
# with AddressSanitizer and UndefinedBehaviorSanitizer; undefined behaviour stops the run, so the
# fuzzer keeps the input that caused it.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_TOOLCHAIN_FILE=fuzz/toolchain.cmake -DLC_FUZZ=ON
# (scripts/fuzz does this.)
#
# libstdc++ 12 offers std::expected only when __cpp_concepts reports C++20's final concepts
# (P0848, conditionally trivial special members). Clang 16 implements them but still reports the
# older value, so the value is raised here; clang 14 lacks P0848 and cannot compile Result<T>.
find_program(LC_CLANGXX NAMES clang++-16 REQUIRED)
set(CMAKE_CXX_COMPILER ${LC_CLANGXX})
set(CMAKE_CXX_FLAGS_INIT
    "-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
