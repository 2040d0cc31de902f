/*
 * Produces pseudo-random ints by adding, in a ring of 32-bit words, the rear word to the front
 * word and returning the sum without its lowest bit; type 0 has one word and a linear congruential
 * step instead. The word before the ring holds the type and rear position, and my_initstate and
 * my_setstate save it before switching arrays, so that the old array can be resumed later.
 */
#include "random/my_rand.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr int degrees[5] = {0, 7, 15, 31, 63};
constexpr int seps[5] = {0, 3, 1, 3, 1};

constexpr std::array<std::uint32_t, 32> kBuiltinTable = {
    3,          0x9a319039, 0x32d9c024, 0x9b663182, 0x5da1f342, 0xde3b81e0, 0xdf0a6fb5, 0xf103bc02,
    0x48f340fb, 0x7449e56b, 0xbeb1dbb0, 0xab5c5918, 0x946554fd, 0x8c2e680f, 0xeb3d799f, 0xb11ee0b7,
    0x2d436b86, 0xda672e2a, 0x1588ca88, 0xe369735d, 0x904f35f7, 0xd7158fd6, 0x6fa6f051, 0x616e6b96,
    0xac94efdc, 0x36413f93, 0xc622c298, 0xf5a42ab8, 0x8a88d77b, 0xf5ad9d0e, 0x8999220b, 0x27fb47b9,
};

// Records the type and the rear position in the word before the state words.
void save_position(RandomState& g) {
    // Type 3 with the rear at index 7 gives 5 * 7 + 3 = 38, which my_setstate splits again by % 5
    // and / 5. The front follows from the rear, so it is not stored.
    g.state[-1] =
        g.rand_type == 0 ? 0 : static_cast<std::uint32_t>(5 * (g.rptr - g.state) + g.rand_type);
}

}  // namespace

RandomState::RandomState() {
    my_rand_reset(*this);
}

int my_random(RandomState& g) {
    if (g.rand_type == 0) {
        g.state[0] = (g.state[0] * 1103515245u + 12345u) & 0x7fffffff;
        return static_cast<int>(g.state[0]);
    }
    *g.fptr += *g.rptr;
    int result = static_cast<int>(*g.fptr >> 1);
    // The positions stay rand_sep apart around the ring, so both cannot wrap in one call and the
    // rear needs no check when the front wraps.
    if (++g.fptr >= g.end_ptr) {
        g.fptr = g.state;
        ++g.rptr;
    } else if (++g.rptr >= g.end_ptr) {
        g.rptr = g.state;
    }
    return result;
}

void my_srandom(RandomState& g, std::uint32_t seed) {
    g.state[0] = seed;
    if (g.rand_type == 0)
        return;
    for (int i = 1; i < g.rand_deg; i++)
        g.state[i] = 1103515245u * g.state[i - 1] + 12345u;
    g.fptr = &g.state[g.rand_sep];
    g.rptr = &g.state[0];
    // Discards ten draws per word, 310 for 31 words, to mix the seed through the ring; the rear
    // ends at index 0 again.
    for (int i = 0; i < 10 * g.rand_deg; i++)
        my_random(g);
}

char* my_initstate(RandomState& g, std::uint32_t seed, char* arg_state, int size) {
    char* previous = reinterpret_cast<char*>(g.state - 1);
    save_position(g);
    if (size < 8) {
        std::fprintf(stderr, "random: not enough state (%d bytes); ignored.\n", size);
        return nullptr;
    }
    // The size includes the leading word: 128 bytes are 32 words, one for type and position and 31
    // of state, hence type 3.
    int type = size < 32 ? 0 : size < 64 ? 1 : size < 128 ? 2 : size < 256 ? 3 : 4;
    g.rand_type = type;
    g.rand_deg = degrees[type];
    g.rand_sep = seps[type];
    g.state = reinterpret_cast<std::uint32_t*>(arg_state) + 1;
    g.end_ptr = g.state + g.rand_deg;
    my_srandom(g, seed);
    save_position(g);
    return previous;
}

char* my_setstate(RandomState& g, char* arg_state) {
    std::uint32_t* new_state = reinterpret_cast<std::uint32_t*>(arg_state);
    std::int32_t word = static_cast<std::int32_t>(new_state[0]);
    int type = word % 5;
    int rear = word / 5;
    char* previous = reinterpret_cast<char*>(g.state - 1);
    save_position(g);
    // A rear position outside the ring would put both positions outside the
    // array: such a word is refused like a bad type.
    bool valid = type >= 0 && type <= 4 && (type == 0 || rear < degrees[type]);
    if (!valid) {
        std::fprintf(stderr, "random: state info corrupted; not changed.\n");
        return previous;
    }
    g.rand_type = type;
    g.rand_deg = degrees[type];
    g.rand_sep = seps[type];
    g.state = new_state + 1;
    if (type != 0) {
        g.rptr = &g.state[rear];
        // Type 3 with the rear at 29 puts the front at (29 + 3) % 31 = 1.
        g.fptr = &g.state[(rear + g.rand_sep) % g.rand_deg];
    }
    g.end_ptr = g.state + g.rand_deg;
    return previous;
}

void my_rand_reset(RandomState& g) {
    std::copy(kBuiltinTable.begin(), kBuiltinTable.end(), g.table);
    g.state = &g.table[1];
    g.fptr = &g.table[1 + 3];
    g.rptr = &g.table[1];
    g.rand_type = 3;
    g.rand_deg = 31;
    g.rand_sep = 3;
    g.end_ptr = g.table + 1 + 31;  // one past the end: not an element
}
