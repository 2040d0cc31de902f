#include <cstdio>
#include <new>

#include "cbtrain/cbtrain.h"
#include "driver/cbtrain.h"

int main(int argc, char** argv) {
    try {
        return cbtrain_main(argc, argv);
    } catch (const cbtrain::Error& e) {
        std::fputs(e.what(), stderr);
        return e.status();
    } catch (const std::bad_alloc&) {
        // Memory outside the checked allocators that no caller reported.
        std::fputs("ERROR: out of memory\n", stderr);
        return 1;
    }
}
