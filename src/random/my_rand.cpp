#include "random/my_rand.h"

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

// The live state: drawing rewrites it.
std::array<std::uint32_t, 32> randtbl = kBuiltinTable;

std::uint32_t* state = &randtbl[1];
std::uint32_t* fptr = &randtbl[1 + 3];
std::uint32_t* rptr = &randtbl[1];
int rand_type = 3;
int rand_deg = 31;
int rand_sep = 3;
std::uint32_t* end_ptr = randtbl.data() + 1 + 31;  // one past the end: not an element

// Records the type and the rear position in the word before the state words.
void save_position() {
    state[-1] = rand_type == 0 ? 0 : static_cast<std::uint32_t>(5 * (rptr - state) + rand_type);
}

}  // namespace

int my_random() {
    if (rand_type == 0) {
        state[0] = (state[0] * 1103515245u + 12345u) & 0x7fffffff;
        return static_cast<int>(state[0]);
    }
    *fptr += *rptr;
    int result = static_cast<int>(*fptr >> 1);
    if (++fptr >= end_ptr) {
        fptr = state;
        ++rptr;
    } else if (++rptr >= end_ptr) {
        rptr = state;
    }
    return result;
}

void my_srandom(std::uint32_t seed) {
    state[0] = seed;
    if (rand_type == 0)
        return;
    for (int i = 1; i < rand_deg; i++)
        state[i] = 1103515245u * state[i - 1] + 12345u;
    fptr = &state[rand_sep];
    rptr = &state[0];
    for (int i = 0; i < 10 * rand_deg; i++)
        my_random();
}

char* my_initstate(std::uint32_t seed, char* arg_state, int size) {
    char* previous = reinterpret_cast<char*>(state - 1);
    save_position();
    if (size < 8) {
        std::fprintf(stderr, "random: not enough state (%d bytes); ignored.\n", size);
        return nullptr;
    }
    int type = size < 32 ? 0 : size < 64 ? 1 : size < 128 ? 2 : size < 256 ? 3 : 4;
    rand_type = type;
    rand_deg = degrees[type];
    rand_sep = seps[type];
    state = reinterpret_cast<std::uint32_t*>(arg_state) + 1;
    end_ptr = state + rand_deg;
    my_srandom(seed);
    save_position();
    return previous;
}

char* my_setstate(char* arg_state) {
    std::uint32_t* new_state = reinterpret_cast<std::uint32_t*>(arg_state);
    std::int32_t word = static_cast<std::int32_t>(new_state[0]);
    int type = word % 5;
    int rear = word / 5;
    char* previous = reinterpret_cast<char*>(state - 1);
    save_position();
    // A rear position outside the ring would put both positions outside the
    // array: such a word is refused like a bad type.
    bool valid = type >= 0 && type <= 4 && (type == 0 || rear < degrees[type]);
    if (!valid) {
        std::fprintf(stderr, "random: state info corrupted; not changed.\n");
        return previous;
    }
    rand_type = type;
    rand_deg = degrees[type];
    rand_sep = seps[type];
    state = new_state + 1;
    if (type != 0) {
        rptr = &state[rear];
        fptr = &state[(rear + rand_sep) % rand_deg];
    }
    end_ptr = state + rand_deg;
    return previous;
}

void my_rand_reset() {
    randtbl = kBuiltinTable;
    state = &randtbl[1];
    fptr = &randtbl[1 + 3];
    rptr = &randtbl[1];
    rand_type = 3;
    rand_deg = 31;
    rand_sep = 3;
    end_ptr = randtbl.data() + 1 + 31;  // one past the end: not an element
}
