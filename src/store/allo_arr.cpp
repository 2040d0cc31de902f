#include "store/allo_arr.h"

#include <sys/sysinfo.h>

#include <cstdio>
#include <cstdlib>

cb_exit_fn cb_exit_hook = nullptr;

void cb_exit(int status) {
    if (cb_exit_hook != nullptr)
        cb_exit_hook(status);
    std::exit(status);
}

namespace allo_detail {

namespace {
// Memory held from the start and given back just before an out-of-memory error
// is raised, so that its message and exception can still be allocated.
void* reserve = std::malloc(64 * 1024);
}  // namespace

void release_reserve() {
    std::free(reserve);
    reserve = nullptr;
}

long long checked_product(long long count1, long long count2) {
    long long product = 0;
    if (count1 < 0 || count2 < 0 || __builtin_mul_overflow(count1, count2, &product))
        return -1;
    return product;
}

void* zero_block(long long count, std::size_t elem) {
    if (count < 0)
        return nullptr;
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(count), elem, &bytes))
        return nullptr;
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<std::ptrdiff_t>::max()))
        return nullptr;
    // A block that memory and swap together cannot hold would only be granted
    // lazily and end in the out-of-memory killer once it is filled.
    struct sysinfo si {};
    if (sysinfo(&si) == 0 && si.mem_unit > 0) {
        const unsigned long long total =
            (static_cast<unsigned long long>(si.totalram) + si.totalswap) * si.mem_unit;
        if (bytes > total)
            return nullptr;
    }
    // calloc(0) may legitimately return null; an empty array is no failure.
    return std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, elem);
}

void report_alloc2d() {
    std::fprintf(stderr, "Alloc2d error!\n");
}

void report_alloc3d() {
    std::fprintf(stderr, "Alloc3d error!\n");
}

void fail_1d(const char* name) {
    release_reserve();
    std::fprintf(stderr, "Array_1D Error : %s\n", name);
    cb_exit(1);
}

void fail_2d(const char* name) {
    release_reserve();
    std::fprintf(stderr, "Array_2D Error : %s\n", name);
    cb_exit(1);
}

void fail_3d(const char* name) {
    release_reserve();
    std::fprintf(stderr, "Array_3D Error : %s\n", name);
    cb_exit(1);
}

void release(void* p) {
    std::free(p);
}

}  // namespace allo_detail
