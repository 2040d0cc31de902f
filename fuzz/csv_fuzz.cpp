// Fuzz target: cbdata csv on arbitrary bytes, its options taken from the first
// byte. Every input either fails with status 255 and one line naming the file
// (or its open), or gives a vector file that the strict reader reads back with
// a record for every row kept.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/commands.h"
#include "data/data_files.h"
#include "fuzz_common.h"

namespace {

int g_in = -1;
int g_out = -1;
std::string g_in_name, g_out_name;

void put(int fd, const char* data, std::size_t size) {
    fuzz::check(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0, "reset a memory file");
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        fuzz::check(n > 0, "write a memory file");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("CBTRAIN_THREADS", "1", 1);
    g_in = memfd_create("in.csv", 0);
    g_out = memfd_create("out.dat", 0);
    fuzz::check(g_in >= 0 && g_out >= 0, "memory files");
    g_in_name = "/proc/self/fd/" + std::to_string(g_in);
    g_out_name = "/proc/self/fd/" + std::to_string(g_out);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    cbdata::CsvOptions opt;
    opt.missing_drop_rows = (flags & 1) != 0;
    opt.no_label = (flags & 2) != 0;
    opt.keep_index = (flags & 4) != 0;
    opt.skip = (flags & 8) != 0 ? 1 : 0;
    opt.header = (flags & 16) != 0 ? 1 : -1;
    opt.drop = (flags & 32) != 0 ? "1" : nullptr;
    put(g_in, reinterpret_cast<const char*>(data) + 1, size - 1);
    put(g_out, "", 0);
    fuzz::StderrCapture capture;
    try {
        cbdata::run_csv(opt, g_in_name.c_str(), g_out_name.c_str());
    } catch (const cbtrain::Error& e) {
        const std::string what = e.what();
        const std::string head = "ERROR: " + g_in_name + ": ";
        fuzz::check(e.status() == 255, "status 255", what);
        fuzz::check(what.compare(0, head.size(), head) == 0, "names the file", what);
        fuzz::check(what.find('\n') == what.size() - 1, "one whole line", what);
        return 0;
    }
    try {
        const cbdata::DatFile back(g_out_name.c_str(), opt.no_label, 1);
        fuzz::check(back.count > 0 && back.dim > 0, "a record and a component at least");
    } catch (const cbtrain::Error& e) {
        fuzz::fail("the output reads back", e.what());
    }
    return 0;
}
