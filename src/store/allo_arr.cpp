#include "store/allo_arr.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdlib>

#include "base/error.h"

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
    void* p = std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, elem);
    // Big blocks (the training vectors) in huge pages where the system grants
    // them on request: a class's rows are spread over the whole block, and
    // walking them through small pages costs more in address translation than
    // the search itself. Only whole huge pages inside the block are asked for.
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (p != nullptr && bytes >= 4 * kHuge) {
        const std::uintptr_t begin =
            (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
        if (end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return p;
}

void fail_1d(const char* name) {
    release_reserve();
    cb_fail(1, "Array_1D Error : %s\n", name);
}

void fail_2d(const char* name) {
    release_reserve();
    cb_fail(1, "Alloc2d error!\nArray_2D Error : %s\n", name);
}

void fail_3d(const char* name, bool matrix_failed) {
    release_reserve();
    cb_fail(1, "%sAlloc3d error!\nArray_3D Error : %s\n", matrix_failed ? "Alloc2d error!\n" : "",
            name);
}

void release(void* p) {
    std::free(p);
}

}  // namespace allo_detail
