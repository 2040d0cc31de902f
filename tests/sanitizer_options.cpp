// Linked into the program and the tests of the sanitizer build only.
// Sanitizer reports go to files named CBTRAIN_SANITIZER_LOG.<pid> (the build's
// sanitizer-logs/ directory), so that standard error holds exactly what the
// program writes: tests compare it byte for byte, and the sanitizer adds a
// warning line for every allocation it refuses. A report ends the process with
// status 99, which no run of the program has; .ci/matrix fails on any report.
// Errors travel back to main, releasing everything on the way, so the leak
// check at exit covers failed runs as well as successful ones.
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

// ThreadSanitizer build: a data race or other report ends the process with
// status 66 (the suite's tests then fail); reports go to the same files.
extern "C" const char* __tsan_default_options() {
    return "log_path=" CBTRAIN_SANITIZER_LOG
           ":exitcode=66:halt_on_error=1:second_deadlock_stack=1:"
           "allocator_may_return_null=1";
}
