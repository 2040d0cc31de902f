// Zero-filled arrays and matrices, and the checked allocators every array of the
// program comes from. Also the program's arithmetic types.
#ifndef CBTRAIN_STORE_ALLO_ARR_H
#define CBTRAIN_STORE_ALLO_ARR_H

#include <cstddef>
#include <cstdint>
#include <limits>

// Sums, products and quotients are formed in the x87 80-bit format; codebooks
// depend on it, so refuse to build where long double is anything else.
using extended = long double;
static_assert(std::numeric_limits<extended>::digits == 64,
              "extended precision must be the x87 80-bit format (64-bit significand)");

// Built with CBTRAIN_PLAIN, every computation takes its plain reference path (the
// benchmark's cbtrain_plain).
#ifdef CBTRAIN_PLAIN
inline constexpr bool kFastPaths = false;
#else
inline constexpr bool kFastPaths = true;
#endif

// The float nearest to 1e30: stands for an infinite distance.
inline constexpr float Sentinel = 1e30f;
static_assert(Sentinel == 1.0000000150474662e+30, "sentinel must be the float nearest to 1e30");

// Every error exit of the program goes through cb_exit, which ends the process
// with std::exit. A harness that must survive those exits (a fuzzer) sets
// cb_exit_hook to a function that does not return (it throws); the program itself
// never sets it.
using cb_exit_fn = void (*)(int status);
extern cb_exit_fn cb_exit_hook;
[[noreturn]] void cb_exit(int status);

namespace allo_detail {
// A zero-filled block of count elements of elem bytes, or null when the count is
// negative, the byte size overflows, or memory is exhausted. A count of 0 gives a
// valid (non-null) block.
void* zero_block(long long count, std::size_t elem);
// count1 * count2, or -1 when either is negative or the product exceeds 63 bits.
long long checked_product(long long count1, long long count2);
[[noreturn]] void fail_1d(const char* name);
[[noreturn]] void fail_2d(const char* name);
[[noreturn]] void fail_3d(const char* name);
void report_alloc2d();
void report_alloc3d();
void release(void* p);
// Frees the small block held for reporting an out-of-memory failure; call it
// right before raising one.
void release_reserve();
}  // namespace allo_detail

// A matrix is a row-pointer array over one contiguous zero-filled element block.
// The pointer array always has at least one entry, and entry 0 is the block, so a
// matrix without rows still finds its block when released.
template <typename T>
T** Alloc2d(long long rows, long long cols) {
    long long elements = allo_detail::checked_product(rows, cols);
    T* block =
        elements < 0 ? nullptr : static_cast<T*>(allo_detail::zero_block(elements, sizeof(T)));
    if (block == nullptr) {
        allo_detail::report_alloc2d();
        return nullptr;
    }
    T** ptrs = static_cast<T**>(allo_detail::zero_block(rows > 0 ? rows : 1, sizeof(T*)));
    if (ptrs == nullptr) {
        allo_detail::release(block);
        allo_detail::report_alloc2d();
        return nullptr;
    }
    ptrs[0] = block;
    for (long long i = 1; i < rows; i++)
        ptrs[i] = block + i * cols;
    return ptrs;
}

template <typename T>
int Free2d(T** m) {
    if (m != nullptr) {
        if (m[0] != nullptr)
            allo_detail::release(m[0]);
        allo_detail::release(m);
    }
    return 0;
}

template <typename T>
T* Array_1D(long long count, const char* name) {
    T* p = static_cast<T*>(allo_detail::zero_block(count, sizeof(T)));
    if (p == nullptr)
        allo_detail::fail_1d(name);
    return p;
}

template <typename T>
T** Array_2D(long long rows, long long cols, const char* name) {
    T** m = Alloc2d<T>(rows, cols);
    if (m == nullptr)
        allo_detail::fail_2d(name);
    return m;
}

// Plane i addresses row i * rows of one matrix of planes * rows rows.
template <typename T>
T*** Alloc3d(long long planes, long long rows, long long cols) {
    T** m = Alloc2d<T>(allo_detail::checked_product(planes, rows), cols);
    if (m == nullptr) {
        allo_detail::report_alloc3d();
        return nullptr;
    }
    T*** p = static_cast<T***>(allo_detail::zero_block(planes > 0 ? planes : 1, sizeof(T**)));
    if (p == nullptr) {
        Free2d(m);
        allo_detail::report_alloc3d();
        return nullptr;
    }
    p[0] = m;
    for (long long i = 1; i < planes; i++)
        p[i] = m + i * rows;
    return p;
}

template <typename T>
int Free3d(T*** a) {
    if (a != nullptr) {
        Free2d(a[0]);
        allo_detail::release(a);
    }
    return 0;
}

template <typename T>
T*** Array_3D(long long planes, long long rows, long long cols, const char* name) {
    T*** a = Alloc3d<T>(planes, rows, cols);
    if (a == nullptr)
        allo_detail::fail_3d(name);
    return a;
}

// The standard release for 1-D arrays.
template <typename T>
void Free1d(T* p) {
    allo_detail::release(p);
}

#endif
