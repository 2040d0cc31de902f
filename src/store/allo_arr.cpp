#include "store/allo_arr.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/error.h"

namespace allo_detail {

namespace {
// Memory held from the start and given back just before an out-of-memory error
// is raised, so that its message and exception can still be allocated.
void* reserve = std::malloc(64 * 1024);
}  // namespace

// Large blocks are mapped directly, aligned to and marked for huge pages: the
// threads that fill them fault in a few hundred pages instead of one per 4 KiB,
// and releasing them (or the process ending) unmaps as few. A table of the
// mappings tells release() which blocks are its own.
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Under a sanitizer every block stays on the heap, where overruns, leaks and
// races are seen and its allocation limit applies.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CBTRAIN_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CBTRAIN_SANITIZED_HEAP 1
#endif
#endif
#ifdef CBTRAIN_SANITIZED_HEAP
constexpr unsigned long long kMappedBytes = ~0ULL;
#else
constexpr unsigned long long kMappedBytes = 8ULL << 20;
#endif
struct Mapping {
    void* p = nullptr;
    std::size_t length = 0;
};
constexpr int kMappings = 64;
Mapping mappings[kMappings];
std::atomic<int> mapped{0};
std::mutex mappings_mutex;

void* map_block(unsigned long long bytes) {
    const std::size_t length = static_cast<std::size_t>(bytes + kHugePage - 1) & ~(kHugePage - 1);
    std::lock_guard<std::mutex> lock(mappings_mutex);
    int slot = 0;
    while (slot < kMappings && mappings[slot].p != nullptr)
        slot++;
    if (slot == kMappings)
        return nullptr;
    // Mapped with a huge page to spare, then trimmed to an aligned start.
    void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    if (aligned + length < start + length + kHugePage)
        munmap(reinterpret_cast<void*>(aligned + length), start + kHugePage - aligned);
    void* p = reinterpret_cast<void*>(aligned);
    madvise(p, length, MADV_HUGEPAGE);
    mappings[slot].p = p;
    mappings[slot].length = length;
    mapped.fetch_add(1, std::memory_order_relaxed);
    return p;
}

// True when p was one of map_block's blocks, now unmapped.
bool unmap_block(void* p) {
    if (p == nullptr || mapped.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> lock(mappings_mutex);
    for (Mapping& m : mappings) {
        if (m.p == p) {
            munmap(m.p, m.length);
            m = Mapping();
            mapped.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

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
    if (bytes >= kMappedBytes) {
        if (void* p = map_block(bytes))
            return p;
    }
    // calloc(0) may legitimately return null; an empty array is no failure.
    return std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, elem);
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
    if (!unmap_block(p))
        std::free(p);
}

}  // namespace allo_detail
