#include "driver/program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cbtrain/cbtrain.h"

namespace {

// With memory so short that not even an exception can be allocated, the
// runtime terminates; say so without allocating anything.
[[noreturn]] void out_of_memory() {
    static const char kText[] = "ERROR: out of memory\n";
    (void)!write(2, kText, sizeof kText - 1);
    _exit(1);
}

}  // namespace

int run_main(int (*body)(int, char**), int argc, char** argv) {
    std::set_terminate([] {
        if (std::current_exception() == nullptr)
            out_of_memory();
        std::abort();
    });
    try {
        return body(argc, argv);
    } catch (const cbtrain::Error& e) {
        std::fputs(e.what(), stderr);
        return e.status();
    } catch (const std::bad_alloc&) {
        // Memory outside the checked allocators that no caller reported.
        out_of_memory();
    }
}
