// A test program run by hand (`build/tests/test_printing_worker`) rather than
// by ctest would otherwise run against the real home: the operator's
// Settings file, queue and printer locks. Before anything else of the program
// runs, it starts itself again through the launcher that ctest uses, so it
// always has a scratch world of its own.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// glibc hands the program's arguments to the functions of .init_array, which
// run before any static object is made.
void run_in_scratch_world(int argc, char** argv, char**) {
    if (std::getenv("TALLYSLIP_TEST_SCRATCH")) return;
    std::vector<char*> args;
    args.push_back(const_cast<char*>(TALLYSLIP_SH));
    args.push_back(const_cast<char*>(TALLYSLIP_TEST_LAUNCHER));
    // The program itself, by the path it runs from: argv[0] may be a bare name.
    static char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    args.push_back(n > 0 ? self : argv[0]);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(TALLYSLIP_SH, args.data());
    std::fprintf(stderr, "%s: cannot start in a scratch world through %s: %s\n", argv[0], TALLYSLIP_TEST_LAUNCHER,
                 std::strerror(errno));
    std::_Exit(1);
}

[[gnu::used, gnu::section(".init_array")]] void (*const start_in_scratch_world)(int, char**,
                                                                                char**) = &run_in_scratch_world;

}  // namespace
