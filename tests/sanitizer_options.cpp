// Linked into the program and the tests of the sanitizer build only.
#include <unistd.h>

#include <cstdio>

#include "store/allo_arr.h"

// Sanitizer reports go to files named CBTRAIN_SANITIZER_LOG.<pid> (the build's
// sanitizer-logs/ directory), so that standard error holds exactly what the
// program writes: tests compare it byte for byte, and the sanitizer adds a
// warning line for every allocation it refuses. A report ends the process with
// status 99, which no run of the program has; .ci/matrix fails on any report.
//
// allocator_may_return_null: a huge allocation must fail as it does in the real
// program (null, then the checked allocator's message), not abort. The
// environment's ASAN_OPTIONS / UBSAN_OPTIONS still override these.
extern "C" const char* __asan_default_options() {
    return "log_path=" CBTRAIN_SANITIZER_LOG
           ":exitcode=99:allocator_may_return_null=1:"
           "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
           "strict_init_order=1";
}

extern "C" const char* __ubsan_default_options() {
    return "log_path=" CBTRAIN_SANITIZER_LOG ":exitcode=99:print_stacktrace=1:halt_on_error=1";
}

namespace {

// An error exit releases nothing by design, so LeakSanitizer's check at exit
// would report whatever the ended run still held (or not, as registers happen
// to keep the pointers). Error exits therefore end without it; a run that
// returns from main is still checked for leaks.
[[noreturn]] void exit_without_leak_check(int status) {
    std::fflush(nullptr);
    _exit(status);
}

const bool hook_installed = (cb_exit_hook = exit_without_leak_check, true);

}  // namespace
