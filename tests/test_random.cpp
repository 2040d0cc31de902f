// The additive feedback generator: its built-in sequence and state handling.
#include <gtest/gtest.h>

#include <cstdint>

#include "random/my_rand.h"

namespace {

// Draws numbers from a RandomState that is passed to the calls, and compares them with known
// values or with an earlier run from the same seed. GoogleTest builds a new fixture object for
// each test, so g starts from its built-in state. my_initstate seeds a caller's buffer and makes
// it current, while my_setstate goes back to a buffer used before; both return the buffer being
// left. Word 0 of a buffer packs 5 * rear position + type, and a switch updates it in the buffer
// being left, so a sequence can be resumed.
class Generator : public ::testing::Test {
  protected:
    RandomState g;
};

TEST_F(Generator, BuiltInSequence) {
    const int first[] = {2078917053, 143302914,  1027100827, 1953210302, 755253631,
                         2002600785, 1405390230, 45248011,   1099951567, 433832350};
    for (int expected : first)
        EXPECT_EQ(my_random(g), expected);
    // Ten draws are done; these 89 bring the count to 99, so the next value compared is the 100th.
    for (int i = 11; i < 100; i++)
        my_random(g);
    EXPECT_EQ(my_random(g), 1771058762);
    for (int i = 101; i < 1000; i++)
        my_random(g);
    EXPECT_EQ(my_random(g), 684968620);
}

TEST_F(Generator, InitstateSizeSelectsTheType) {
    struct SizeCase {
        int size;
        std::uint32_t type;
    };
    // The sizes stand on both sides of each boundary: 31 bytes still gives type 0, 32 gives type
    // 1.
    for (SizeCase c : {SizeCase{8, 0},
                       {31, 0},
                       {32, 1},
                       {63, 1},
                       {64, 2},
                       {127, 2},
                       {128, 3},
                       {255, 3},
                       {256, 4}}) {
        SCOPED_TRACE(c.size);
        alignas(4) std::uint32_t buf[80] = {};
        char* previous = my_initstate(g, 1, reinterpret_cast<char*>(buf), c.size);
        EXPECT_NE(previous, nullptr);
        // Seeding leaves the rear position at word 0, so the word is the type.
        EXPECT_EQ(buf[0], c.type);
        // buf ends with this iteration, so g must be moved off it first.
        my_rand_reset(g);
    }
}

TEST_F(Generator, TooSmallStateIsRefused) {
    alignas(4) std::uint32_t buf[2] = {77, 77};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(my_initstate(g, 1, reinterpret_cast<char*>(buf), 7), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "random: not enough state (7 bytes); ignored.\n");
    EXPECT_EQ(buf[0], 77u);
    // The built-in state goes on undisturbed.
    EXPECT_EQ(my_random(g), 2078917053);
}

TEST_F(Generator, TypeZeroIsALinearCongruence) {
    alignas(4) std::uint32_t buf[2] = {};
    my_initstate(g, 1, reinterpret_cast<char*>(buf), 8);
    // For seed 1 the sum is 1103527590, below 2^31, so the mask leaves it unchanged.
    EXPECT_EQ(my_random(g), static_cast<int>((1u * 1103515245u + 12345u) & 0x7fffffff));
    my_srandom(g, 7);
    EXPECT_EQ(buf[1], 7u);  // no values discarded on type 0
}

TEST_F(Generator, SwitchingStatesResumesEachSequence) {
    alignas(4) std::uint32_t a[32] = {}, b[32] = {}, reference[32] = {};
    my_initstate(g, 42, reinterpret_cast<char*>(reference), 128);
    int expected[10];
    for (int& v : expected)
        v = my_random(g);

    my_initstate(g, 42, reinterpret_cast<char*>(a), 128);
    int got[10];
    for (int i = 0; i < 4; i++)
        got[i] = my_random(g);
    char* a_word = my_initstate(g, 9, reinterpret_cast<char*>(b), 128);
    EXPECT_EQ(a_word, reinterpret_cast<char*>(a));
    // Four draws of type 3 moved the rear position to word 4.
    EXPECT_EQ(a[0], 5u * 4 + 3);
    my_random(g);
    EXPECT_EQ(my_setstate(g, reinterpret_cast<char*>(a)), reinterpret_cast<char*>(b));
    EXPECT_EQ(b[0], 5u * 1 + 3);
    for (int i = 4; i < 10; i++)
        got[i] = my_random(g);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(got[i], expected[i]) << i;
}

TEST_F(Generator, CorruptStateWordIsRefused) {
    // Besides negative words, 5 * 31 + 3 = 158 means type 3 at position 31, one past the last of
    // its 31 words.
    for (std::int32_t word : {-1, -4, -9, 5 * 31 + 3, 5 * 7 + 1}) {
        SCOPED_TRACE(word);
        my_rand_reset(g);
        alignas(4) std::uint32_t bad[64] = {static_cast<std::uint32_t>(word)};
        ::testing::internal::CaptureStderr();
        my_setstate(g, reinterpret_cast<char*>(bad));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "random: state info corrupted; not changed.\n");
        EXPECT_EQ(my_random(g), 2078917053);
    }
}

}  // namespace
