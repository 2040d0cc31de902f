// The thread count and the worker team: every part runs once, chunks tile the
// range in order whatever the team size, errors come back from the lowest part.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/threads.h"

namespace {

// Threads of this process (entries of /proc/self/task).
int process_threads() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST(Threads, ParseThreadCount) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"1", 1},
        {"15", 15},
        {"0008", 8},
        {"2147483647", 2147483647},
        {"", -1},
        {"0", -1},
        {"00", -1},
        {"-1", -1},
        {"+4", -1},
        {" 4", -1},
        {"4 ", -1},
        {"4x", -1},
        {"x", -1},
        {"2.5", -1},
        {"1e3", -1},
        {"2147483648", -1},
        {"99999999999999999999", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_thread_count(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(parse_thread_count(nullptr), -1);
}

TEST(Threads, FromEnvironment) {
    ASSERT_EQ(unsetenv("CBTRAIN_THREADS"), 0);
    EXPECT_EQ(threads_from_environment(), 0);
    setenv("CBTRAIN_THREADS", "3", 1);
    EXPECT_EQ(threads_from_environment(), 3);
    for (const char* bad : {"", "0", "-2", "two", "3x"}) {
        setenv("CBTRAIN_THREADS", bad, 1);
        try {
            threads_from_environment();
            ADD_FAILURE() << "accepted \"" << bad << '"';
        } catch (const cbtrain::Error& e) {
            EXPECT_EQ(e.status(), 1);
            EXPECT_EQ(std::string(e.what()),
                      std::string("ERROR: CBTRAIN_THREADS must be a positive integer, not \"") +
                          bad + "\"\n");
        }
    }
    unsetenv("CBTRAIN_THREADS");
}

TEST(Threads, ResolveAndCores) {
    const int cores = available_cores();
    EXPECT_GE(cores, 1);
    EXPECT_EQ(resolve_threads(0), cores < kMaxThreads ? cores : kMaxThreads);
    EXPECT_EQ(resolve_threads(1), 1);
    EXPECT_EQ(resolve_threads(7), 7);
    EXPECT_EQ(resolve_threads(1 << 30), kMaxThreads);
}

TEST(Threads, ChunksTileTheRangeInOrder) {
    for (int size : {1, 2, 3, 8}) {
        Workers team(size);
        for (long long total : {0LL, 1LL, 2LL, 5LL, 7LL, 64LL, 1001LL}) {
            for (long long min_chunk : {1LL, 3LL, 100LL}) {
                std::vector<int> hits(static_cast<std::size_t>(total), 0);
                std::vector<long long> begins(static_cast<std::size_t>(team.size()) + 1, -1);
                const int parts = team.chunk_count(total, min_chunk);
                team.for_chunks(total, min_chunk, [&](long long b, long long e) {
                    for (long long i = b; i < e; i++)
                        hits[static_cast<std::size_t>(i)]++;
                });
                for (long long i = 0; i < total; i++)
                    ASSERT_EQ(hits[static_cast<std::size_t>(i)], 1)
                        << "size " << size << " total " << total << " index " << i;
                EXPECT_LE(parts, team.size());
                if (total < 2 * min_chunk)
                    EXPECT_EQ(parts, 1);
                for (int p = 0; p < parts; p++)
                    EXPECT_LE(Workers::chunk_begin(total, parts, p),
                              Workers::chunk_begin(total, parts, p + 1));
                EXPECT_EQ(Workers::chunk_begin(total, parts, parts), total);
            }
        }
    }
}

TEST(Threads, EveryPartOnceAndManyRuns) {
    Workers team(4);
    std::vector<std::atomic<int>> hits(37);
    for (int run = 0; run < 2000; run++)
        team.run(static_cast<int>(hits.size()), [&](int part) { hits[part]++; });
    for (auto& h : hits)
        EXPECT_EQ(h.load(), 2000);
}

TEST(Threads, LowestPartErrorWins) {
    for (int size : {1, 3, 8}) {
        Workers team(size);
        std::atomic<int> ran{0};
        try {
            team.run(8, [&](int part) {
                ran++;
                if (part == 2 || part == 5 || part == 7)
                    cb_fail(255, "part %d\n", part);
            });
            ADD_FAILURE() << "no error";
        } catch (const cbtrain::Error& e) {
            EXPECT_STREQ(e.what(), "part 2\n");
            EXPECT_EQ(e.status(), 255);
        }
        EXPECT_EQ(ran.load(), 8);  // the other parts still ran to their end
        // The team is still usable afterwards.
        std::atomic<int> after{0};
        team.run(5, [&](int) { after++; });
        EXPECT_EQ(after.load(), 5);
    }
}

TEST(Threads, NestedRunGoesSerially) {
    Workers outer(3), inner(3);
    std::vector<std::atomic<int>> hits(9);
    outer.run(3, [&](int a) {
        inner.run(3, [&](int b) { hits[a * 3 + b]++; });
        outer.run(1, [&](int) {});
    });
    for (auto& h : hits)
        EXPECT_EQ(h.load(), 1);
}

TEST(Threads, OneThreadStartsNone) {
    const int before = process_threads();
    {
        Workers team(1);
        int sum = 0;
        team.for_chunks(1000, 1, [&](long long b, long long e) { sum += static_cast<int>(e - b); });
        EXPECT_EQ(sum, 1000);
        EXPECT_EQ(process_threads(), before);
    }
    {
        Workers team(4);
        EXPECT_EQ(process_threads(), before);  // nothing started before it is needed
        team.run(4, [](int) {});
        EXPECT_EQ(process_threads(), before + 3);
    }
    // A joined thread leaves the task list a moment after it has ended.
    for (int i = 0; i < 1000 && process_threads() != before; i++)
        usleep(1000);
    EXPECT_EQ(process_threads(), before);
}

}  // namespace
