// cbtrain::Random: the generator of my_rand.cpp on its built-in type (31 state
// words, positions 3 apart), held by value.
#include "cbtrain/common.h"
#include "random/my_rand.h"

namespace cbtrain {

namespace {
constexpr int kDegree = 31;
constexpr int kSeparation = 3;
}  // namespace

// Copies all 32 words, though the ring starts at table_[1]. The positions are indices, not
// pointers, so they do not depend on where the object lies.
Random::Random() : front_(kSeparation), rear_(0) {
    const RandomState builtin;
    for (int i = 0; i < 32; i++)
        table_[i] = builtin.table[i];
}

Random::Random(std::uint32_t seed) : Random() {
    std::uint32_t* state = table_ + 1;
    state[0] = seed;
    for (int i = 1; i < kDegree; i++)
        state[i] = 1103515245u * state[i - 1] + 12345u;
    front_ = kSeparation;
    rear_ = 0;
    // Discards 310 draws, as my_srandom does for this type, so a seed gives the same sequence in
    // both.
    for (int i = 0; i < 10 * kDegree; i++)
        next();
}

int Random::next() {
    std::uint32_t* state = table_ + 1;
    state[front_] += state[rear_];
    // The shift clears the top bit, so the result is never negative.
    const int result = static_cast<int>(state[front_] >> 1);
    if (++front_ >= kDegree) {
        front_ = 0;
        ++rear_;
    } else if (++rear_ >= kDegree) {
        rear_ = 0;
    }
    return result;
}

}  // namespace cbtrain
