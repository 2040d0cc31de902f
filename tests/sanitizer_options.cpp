// Sanitizer defaults for the sanitizer build of the program and its tests (the
// environment's ASAN_OPTIONS / UBSAN_OPTIONS still override them).
//
// allocator_may_return_null: a huge allocation must fail the way it fails in the
// real program (null, then the checked allocator's message), not abort.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_init_order=1";
}

extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
