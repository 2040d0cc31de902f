// Zero-filled arrays and matrices, and the checked allocators every array of the
// program comes from.
#ifndef CBTRAIN_STORE_ALLO_ARR_H
#define CBTRAIN_STORE_ALLO_ARR_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/numeric.h"

namespace allo_detail {
// A zero-filled block of count elements of elem bytes, or null when the count is
// negative, the byte size overflows, or memory is exhausted. A count of 0 gives a
// valid (non-null) block.
void* zero_block(long long count, std::size_t elem);
// count1 * count2, or -1 when either is negative or the product exceeds 63 bits.
long long checked_product(long long count1, long long count2);
// The failures of the checked allocators: cbtrain::Error(1) with the lines the
// unchecked ones report ("Alloc2d error!", "Alloc3d error!") in front.
[[noreturn]] void fail_1d(const char* name);
[[noreturn]] void fail_2d(const char* name);
[[noreturn]] void fail_3d(const char* name, bool matrix_failed);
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
    if (block == nullptr)
        return nullptr;
    T** ptrs = static_cast<T**>(allo_detail::zero_block(rows > 0 ? rows : 1, sizeof(T*)));
    if (ptrs == nullptr) {
        allo_detail::release(block);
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

// Plane i addresses row i * rows of one matrix of planes * rows rows. When
// matrix_failed is given it tells whether the matrix or the plane array failed.
template <typename T>
T*** Alloc3d(long long planes, long long rows, long long cols, bool* matrix_failed = nullptr) {
    T** m = Alloc2d<T>(allo_detail::checked_product(planes, rows), cols);
    if (matrix_failed != nullptr)
        *matrix_failed = m == nullptr;
    if (m == nullptr)
        return nullptr;
    T*** p = static_cast<T***>(allo_detail::zero_block(planes > 0 ? planes : 1, sizeof(T**)));
    if (p == nullptr) {
        Free2d(m);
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
    bool matrix_failed = false;
    T*** a = Alloc3d<T>(planes, rows, cols, &matrix_failed);
    if (a == nullptr)
        allo_detail::fail_3d(name, matrix_failed);
    return a;
}

// The standard release for 1-D arrays.
template <typename T>
void Free1d(T* p) {
    allo_detail::release(p);
}

// Owners of the checked arrays: whatever happens (an error thrown on the way
// included) the array is released once. They convert to the plain pointer the
// computations take.
template <typename T>
class Owned1D {
  public:
    Owned1D() = default;
    Owned1D(long long count, const char* name) : p_(Array_1D<T>(count, name)) {}
    ~Owned1D() { Free1d(p_); }
    Owned1D(Owned1D&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Owned1D& operator=(Owned1D&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    Owned1D(const Owned1D&) = delete;
    Owned1D& operator=(const Owned1D&) = delete;
    T* get() const { return p_; }
    operator T*() const { return p_; }
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    T* p_ = nullptr;
};

template <typename T>
class Owned2D {
  public:
    Owned2D() = default;
    Owned2D(long long rows, long long cols, const char* name) : p_(Array_2D<T>(rows, cols, name)) {}
    ~Owned2D() { Free2d(p_); }
    Owned2D(Owned2D&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Owned2D& operator=(Owned2D&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    Owned2D(const Owned2D&) = delete;
    Owned2D& operator=(const Owned2D&) = delete;
    T** get() const { return p_; }
    operator T**() const { return p_; }
    T** release() {
        T** p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    T** p_ = nullptr;
};

#endif
