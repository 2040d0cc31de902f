// Additive feedback random generator with a built-in state, so every run draws
// the same sequence without seeding. The state is a value: every function takes
// the one it works on. cbtrain::Random (the trainers' generator) is the same
// generator fixed to the built-in type.
#ifndef CBTRAIN_RANDOM_MY_RAND_H
#define CBTRAIN_RANDOM_MY_RAND_H

#include <cstdint>

#include "cbtrain/common.h"

// The state in use (the built-in table, or an array the caller handed over with
// my_initstate / my_setstate) and the positions in it. It points into itself, so
// it is not copied.
struct RandomState {
    std::uint32_t table[32];  // the built-in state: type/position word, then 31 words
    std::uint32_t* state;
    std::uint32_t* fptr;
    std::uint32_t* rptr;
    std::uint32_t* end_ptr;  // one past the last word in use
    int rand_type, rand_deg, rand_sep;

    RandomState();  // the built-in table and positions, as at program start
    RandomState(const RandomState&) = delete;
    RandomState& operator=(const RandomState&) = delete;
};

// 0 to 2^31 - 1; advances the state.
int my_random(RandomState& g);
// Refills the state words in use from seed.
void my_srandom(RandomState& g, std::uint32_t seed);
// Makes the caller's array of size bytes (4-byte aligned) the state in use, of the
// type its size selects, and seeds it. Returns the previous array's type/position
// word, or null when size is below 8.
char* my_initstate(RandomState& g, std::uint32_t seed, char* arg_state, int size);
// Switches to an array set up earlier; returns the previous array's type/position
// word.
char* my_setstate(RandomState& g, char* arg_state);
// Back to the built-in table and positions, as at program start.
void my_rand_reset(RandomState& g);

#endif
