#include <cstdio>
#include <new>

#include "cbtrain/cbtrain.h"
#include "data/cbdata.h"

int main(int argc, char** argv) {
    try {
        return cbdata_main(argc, argv);
    } catch (const cbtrain::Error& e) {
        std::fputs(e.what(), stderr);
        return e.status();
    } catch (const std::bad_alloc&) {
        std::fputs("ERROR: out of memory\n", stderr);
        return 1;
    }
}
