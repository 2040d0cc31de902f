// Additive feedback random generator with a built-in state, so every run draws
// the same sequence without seeding.
#ifndef CBTRAIN_RANDOM_MY_RAND_H
#define CBTRAIN_RANDOM_MY_RAND_H

#include <cstdint>

// 0 to 2^31 - 1; advances the state.
int my_random();
// Refills the state words in use from seed.
void my_srandom(std::uint32_t seed);
// Makes the caller's array of size bytes (4-byte aligned) the state in use, of the
// type its size selects, and seeds it. Returns the previous array's type/position
// word, or null when size is below 8.
char* my_initstate(std::uint32_t seed, char* arg_state, int size);
// Switches to an array set up earlier; returns the previous array's type/position
// word.
char* my_setstate(char* arg_state);
// Back to the built-in table and positions, as at program start.
void my_rand_reset();

#endif
