// The thread count and the worker team: every part runs once, chunks tile the
// range in order whatever the team size, errors come back from the lowest part.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "support.h"

namespace {

// Threads of this process (entries of /proc/self/task).
int process_threads() {
    // A /proc that cannot be opened gives -1, which no real count can equal.
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    int n = 0;
    // The dot test leaves out "." and ".."; each remaining entry is one thread, the caller's own
    // included, so a process with a single thread counts 1.
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Accepted text is decimal digits from end to end with a value from 1 to 2147483647; everything
// else, a null pointer included, gives -1. "0008" shows that a leading zero does not mean octal.
// The last two rows overflow by one past int and then past 64 bits, so a parser that wraps around
// would be caught.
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
    // The variable may already be set in the shell that started the tests, so it is cleared before
    // the unset case is checked.
    ASSERT_EQ(unsetenv("CBTRAIN_THREADS"), 0);
    // 0 stands for "not set"; resolve_threads turns that 0 into a count taken from the cores.
    EXPECT_EQ(threads_from_environment(), 0);
    setenv("CBTRAIN_THREADS", "3", 1);
    EXPECT_EQ(threads_from_environment(), 3);
    // An empty value is not the same as an unset variable: it is refused like the other bad texts,
    // and the message quotes the value as given.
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
    // The environment belongs to the whole test process, so the last bad value must not stay
    // behind for the tests that follow.
    unsetenv("CBTRAIN_THREADS");
}

TEST(Threads, ResolveAndCores) {
    const int cores = available_cores();
    EXPECT_GE(cores, 1);
    // Only 0 looks at the cores. An explicit count such as 7 is kept even on a machine with fewer,
    // and kMaxThreads caps both kinds.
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
                // Plain ints are enough here because chunks must not overlap, so each element is
                // written by one thread. They are read only after for_chunks has returned.
                std::vector<int> hits(static_cast<std::size_t>(total), 0);
                std::vector<long long> begins(static_cast<std::size_t>(team.size()) + 1, -1);
                // The same total and min_chunk go to chunk_count and for_chunks, so parts
                // describes the split that was just run.
                const int parts = team.chunk_count(total, min_chunk);
                team.for_chunks(total, min_chunk, [&](long long b, long long e) {
                    for (long long i = b; i < e; i++)
                        hits[static_cast<std::size_t>(i)]++;
                });
                for (long long i = 0; i < total; i++)
                    ASSERT_EQ(hits[static_cast<std::size_t>(i)], 1)
                        << "size " << size << " total " << total << " index " << i;
                EXPECT_LE(parts, team.size());
                // Below twice min_chunk there is no room for two chunks of the minimum size: total
                // 5 with min_chunk 3 stays whole since 5 < 6, while 7 may be split. A total of 0
                // also counts as one part, with an empty range.
                if (total < 2 * min_chunk) {
                    EXPECT_EQ(parts, 1);
                }
                // Part p ends where part p + 1 begins, so chunk_begin is asked for p up to parts
                // as well, and there it must give total. Equal neighbours are allowed.
                for (int p = 0; p < parts; p++)
                    EXPECT_LE(Workers::chunk_begin(total, parts, p),
                              Workers::chunk_begin(total, parts, p + 1));
                EXPECT_EQ(Workers::chunk_begin(total, parts, parts), total);
            }
        }
    }
}

// 37 parts on 4 threads make each thread take several. Over 2000 runs in quick succession, a part
// lost or taken twice between one run and the next shows up as a count other than 2000.
TEST(Threads, EveryPartOnceAndManyRuns) {
    Workers team(4);
    std::vector<std::atomic<int>> hits(37);
    for (int run = 0; run < 2000; run++)
        team.run(static_cast<int>(hits.size()), [&](int part) { hits[part]++; });
    for (auto& h : hits)
        EXPECT_EQ(h.load(), 2000);
}

// Three of the eight parts throw, and on a real team they may do so in any order in time. The
// caller must still get the error of part 2, so the outcome does not depend on scheduling.
TEST(Threads, LowestPartErrorWins) {
    for (int size : {1, 3, 8}) {
        Workers team(size);
        std::atomic<int> ran{0};
        try {
            team.run(8, [&](int part) {
                // Counted before the throw, so failing parts are included in the 8 checked below.
                ran++;
                if (part == 2 || part == 5 || part == 7)
                    cb_fail(255, "piece %d\n", part);
            });
            ADD_FAILURE() << "no error";
        } catch (const cbtrain::Error& e) {
            EXPECT_STREQ(e.what(), "piece 2\n");
            EXPECT_EQ(e.status(), 255);
        }
        EXPECT_EQ(ran.load(), 8);  // the other parts still ran to their end
        // The team is still usable afterwards.
        std::atomic<int> after{0};
        team.run(5, [&](int) { after++; });
        EXPECT_EQ(after.load(), 5);
    }
}

TEST(Threads, RelayRoundsEveryPieceOnce) {
    for (int size : {1, 2, 3, 8}) {
        // 0 leaves the lead to do the pieces alone, and 100 asks for more helpers than any of
        // these teams has.
        for (int helpers : {0, 1, 7, 100}) {
            Workers team(size);
            std::vector<std::atomic<int>> hits(Relay::kMaxPieces);
            long long sum = 0;
            team.relay(helpers, [&](Relay& relay) {
                for (int round = 0; round < 3000; round++) {
                    // Counts that rise and fall, empty rounds too: a piece
                    // opens only in the rounds that have it.
                    const int pieces = round * 7919 % (Relay::kMaxPieces + 1);
                    // The task is a named local declared before offer, so it lives until finish
                    // has returned; helpers may be calling it up to that point.
                    auto task = [&](int piece, int helper) {
                        hits[piece]++;
                        // The bound is inclusive: helper numbers run from 0 to helpers(), one more
                        // value than there are helpers.
                        EXPECT_LE(helper, relay.helpers());
                    };
                    relay.offer(pieces, task);
                    sum += round;  // the lead works beside the helpers
                    relay.finish();
                    // All slots are looked at, not just the first pieces, so a piece run beyond
                    // the offered count is caught too. exchange(0) clears each slot for the next
                    // round.
                    for (int p = 0; p < Relay::kMaxPieces; p++)
                        ASSERT_EQ(hits[p].exchange(0), p < pieces ? 1 : 0)
                            << "round " << round << " piece " << p;
                }
            });
            // 0 + 1 + ... + 2999 = 4498500; the lead's function has to run exactly once and
            // through all its rounds to reach it.
            EXPECT_EQ(sum, 3000LL * 2999 / 2);
        }
    }
}

TEST(Threads, TwoRelaysWithARoundOfEachUnderWay) {
    for (int size : {1, 2, 3, 8}) {
        Workers team(size);
        std::vector<std::atomic<int>> hits(2 * Relay::kMaxPieces);
        team.relay2(100, [&](Relay& a, Relay& b) {
            Relay* relays[2] = {&a, &b};
            // The threads besides the lead are shared evenly between the relays, rounding down: a
            // team of 8 has 7 others and gives 3 to each, a team of 2 gives none. The 100 asked
            // for is only an upper limit.
            EXPECT_EQ(a.helpers(), (size - 1) / 2);
            EXPECT_EQ(b.helpers(), (size - 1) / 2);
            int pieces[2] = {0, 0};
            // Both tasks are declared outside the loop because a round is finished one iteration
            // after it was offered. Each writes its own half of hits, so pieces of the two
            // overlapping rounds cannot be mixed up.
            auto task_a = [&](int piece, int) { hits[piece]++; };
            auto task_b = [&](int piece, int) { hits[Relay::kMaxPieces + piece]++; };
            // Round r on relay r % 2, offered before round r - 1 is finished.
            for (int round = 0; round < 2000; round++) {
                const int k = round % 2;
                // From 1 to kMaxPieces, so no round is empty. The count stays in pieces[k] until
                // the next iteration checks it.
                pieces[k] = 1 + round % Relay::kMaxPieces;
                if (k == 0)
                    a.offer(pieces[k], task_a);
                else
                    b.offer(pieces[k], task_b);
                // Round 0 has no earlier round to finish.
                if (round == 0)
                    continue;
                Relay& last = *relays[1 - k];
                last.finish();
                for (int p = 0; p < pieces[1 - k]; p++)
                    ASSERT_EQ(hits[(1 - k) * Relay::kMaxPieces + p].exchange(0), 1)
                        << "round " << round - 1 << " piece " << p;
            }
            // The loop ends with round 1999 offered on relay 1 and round 1998 finished on relay 0,
            // so one round is still open here.
            relays[1]->finish();
            for (int p = 0; p < pieces[1]; p++)
                ASSERT_EQ(hits[Relay::kMaxPieces + p].exchange(0), 1);
        });
    }
}

TEST(Threads, RelayPacingHalvesOnlyForSlowWaitsCloseTogether) {
    using P = RelayPacing;
    // The expected counts follow from a debt that slow waits add to and other rounds pay off:
    // three in a row leave all 8 helpers, the fourth halves them to 4, and a hundred in a row go
    // 8, 4, 2, 1, 0. Waits spaced kSlowDebt rounds apart never add up, however many there are.
    const struct {
        const char* name;
        int period;  // a slow wait every period rounds, from round 0
        int slow;    // how many of them
        int rounds;
        int active;  // of 8 helpers after the rounds
    } cases[] = {
        {"none", 1, 0, 100000, 8},
        {"a lone one", 1, 1, 100000, 8},
        {"three in a row", 1, 3, 10, 8},
        {"a fourth in a row", 1, 4, 10, 4},
        {"one every debt's worth of rounds", P::kSlowDebt, 400, 400 * P::kSlowDebt, 8},
        // Paid off by less than a wait's debt between them: halved.
        {"one every 100 rounds", 100, 5, 500, 4},
        {"every round", 1, 100, 100, 0},
    };
    for (const auto& c : cases) {
        P pacing(8);
        int active = 8;
        // A round is slow when it falls on a multiple of period and fewer than slow such rounds
        // came before it: period 100 with slow 5 marks rounds 0, 100, 200, 300 and 400.
        for (int r = 0; r < c.rounds; r++)
            active = pacing.after_round(r % c.period == 0 && r / c.period < c.slow);
        EXPECT_EQ(active, c.active) << c.name;
        EXPECT_EQ(pacing.active(), active) << c.name;
    }

    // Taken on again one at a time, the more slowly the more often halving
    // was needed, and never above the helpers there are.
    P pacing(8);
    // Eight slow waits make two halvings, 8 to 4 to 2, and each of them also lengthens the calm
    // stretch needed before a helper is taken on again.
    for (int r = 0; r < 8; r++)
        pacing.after_round(true);  // one halving per four slow waits
    ASSERT_EQ(pacing.active(), 2);
    int rounds = 0;
    while (pacing.active() < 3)
        pacing.after_round(false), rounds++;
    EXPECT_EQ(rounds, 4 * P::kCalmRounds);  // twice doubled
    rounds = 0;
    while (pacing.active() < 4)
        pacing.after_round(false), rounds++;
    // Getting one helper back halves the calm stretch that the next one needs, from 4 to 2 times
    // kCalmRounds.
    EXPECT_EQ(rounds, 2 * P::kCalmRounds);
    // Far more calm rounds than the remaining helpers need, to show that the count stops at 8.
    for (int r = 0; r < 100 * P::kCalmRounds; r++)
        pacing.after_round(false);
    EXPECT_EQ(pacing.active(), 8);
}

TEST(Threads, RelayLowestPieceErrorWins) {
    for (int size : {1, 3, 8}) {
        Workers team(size);
        std::atomic<int> ran{0};
        try {
            team.relay(size, [&](Relay& relay) {
                // A round without errors comes first, so the failure has to be reported from a
                // relay that has already been used.
                auto fine = [&](int, int) { ran++; };
                relay.offer(4, fine);
                relay.finish();
                auto failing = [&](int piece, int) {
                    ran++;
                    if (piece == 3 || piece == 6)
                        cb_fail(255, "piece %d\n", piece);
                };
                relay.offer(9, failing);
                // finish is where an error from a piece reaches the lead. It leaves the lead's
                // function at once, and relay passes it on to the caller.
                relay.finish();
                ADD_FAILURE() << "no error";
            });
            ADD_FAILURE() << "no error out of the relay";
        } catch (const cbtrain::Error& e) {
            EXPECT_STREQ(e.what(), "piece 3\n");
        }
        // 4 pieces of the first round plus all 9 of the second: pieces 3 and 6 throw only after
        // counting, and their errors do not stop the others.
        EXPECT_EQ(ran.load(), 13);
        // The lead's own error ends the relay too, and the team goes on.
        EXPECT_THROW(team.relay(size, [&](Relay&) { cb_fail(1, "lead\n"); }), cbtrain::Error);
        std::atomic<int> after{0};
        team.run(5, [&](int) { after++; });
        EXPECT_EQ(after.load(), 5);
    }
}

TEST(Threads, NestedRuns) {
    // A run of the same team from inside goes serially; each part may run a
    // team of its own.
    Workers outer(3);
    // Each part gets its own inner team, so no inner team is run by two parts at once.
    std::vector<std::unique_ptr<Workers>> inner;
    for (int i = 0; i < 3; i++)
        inner.push_back(std::make_unique<Workers>(3));
    std::vector<std::atomic<int>> hits(9);
    outer.run(3, [&](int a) {
        // Slot a * 3 + b is different for every pair, for example 7 for a = 2 and b = 1, so each
        // of the nine must end at 1.
        inner[a]->run(3, [&](int b) { hits[a * 3 + b]++; });
        // The outer team's threads are busy with the parts at this moment; a nested run that
        // waited for them would never return.
        outer.run(2, [&](int) {});
    });
    for (auto& h : hits)
        EXPECT_EQ(h.load(), 1);
}

TEST(Threads, OneThreadStartsNone) {
#ifdef CBTRAIN_SANITIZER_RUNTIME
    GTEST_SKIP() << "the sanitizer runtime starts threads of its own beside the team";
#endif
    // Taken before any team exists here and compared as a difference, so other threads of the test
    // process do not matter.
    const int before = process_threads();
    {
        Workers team(1);
        int sum = 0;
        // The unguarded sum relies on a team of one running its chunks on the calling thread.
        team.for_chunks(1000, 1, [&](long long b, long long e) { sum += static_cast<int>(e - b); });
        EXPECT_EQ(sum, 1000);
        EXPECT_EQ(process_threads(), before);
    }
    {
        Workers team(4);
        EXPECT_EQ(process_threads(), before);  // nothing started before it is needed
        team.run(4, [](int) {});
        // The caller works as one of the four, so only size - 1 threads are started.
        EXPECT_EQ(process_threads(), before + 3);
    }
    // A joined thread leaves the task list a moment after it has ended.
    for (int i = 0; i < 1000 && process_threads() != before; i++)
        usleep(1000);
    // The loop above allows about a second for the threads to vanish; only after that does a
    // remaining one count as a failure.
    EXPECT_EQ(process_threads(), before);
}

}  // namespace

// The library's threaded steps with every split forced (tiny shares, small
// reader buffers) on 2, 3 and 8 threads against 1: codebooks, messages,
// classifications and read values bit for bit.
namespace {

struct Captured {
    std::string text;
};

// The sink's write callback: context is the Captured set in run_all, and length, not a terminator,
// says where the text ends.
void capture(void* context, const char* text, std::size_t length) {
    static_cast<Captured*>(context)->text.append(text, length);
}

// Rows are flattened to dim words of raw float bits followed by the label. Comparing floats
// directly would make NaN differ from itself and would hide a difference between 0 and -0.
std::vector<std::uint32_t> bits_of(const cbtrain::VectorSet& set) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < set.count; i++) {
        for (int k = 0; k < set.dim; k++) {
            std::uint32_t b;
            std::memcpy(&b, &set.rows[i][k], sizeof b);
            out.push_back(b);
        }
        out.push_back(static_cast<std::uint32_t>(set.labels[i]));
    }
    return out;
}

// Tied to a scope so that forced splitting is switched off again even when an ASSERT leaves the
// test early.
struct Forced {
    Forced() { threads_force_split(true); }
    ~Forced() { threads_force_split(false); }
};

struct Outputs {
    std::vector<std::uint32_t> read, designed, window, group;
    std::vector<int> index;
    std::vector<std::uint32_t> dist;
    std::string messages;
};

// Runs the library's steps in a fixed order with a fresh Random and fresh settings, so that two
// calls on the same file differ in nothing but the thread count.
Outputs run_all(const std::string& path, int threads) {
    Outputs o;
    Captured said;
    cbtrain::Sink sink;
    sink.write = capture;
    sink.context = &said;
    const cbtrain::VectorSet data = cbtrain::read_vectors(path.c_str(), sink, threads);
    o.read = bits_of(data);
    cbtrain::Settings s;
    s.threads = threads;
    s.verbose = 2;
    s.codes = 4;
    s.epoch = 2;
    cbtrain::VectorSet book = cbtrain::design(cbtrain::view(data), s, sink);
    // Taken before book is handed to the trainings by pointer, so this records what design itself
    // returned.
    o.designed = bits_of(book);
    cbtrain::Random random;
    cbtrain::VectorSet w = cbtrain::train(cbtrain::view(data), s, random, sink, &book);
    o.window = bits_of(w);
    s.algorithm = cbtrain::Algorithm::group;
    s.OptN = 3;
    cbtrain::VectorSet g = cbtrain::train(cbtrain::view(data), s, random, sink, &book);
    o.group = bits_of(g);
    o.index.resize(data.count);
    std::vector<float> d(data.count);
    cbtrain::classify(book, cbtrain::view(data), o.index.data(), d.data(), threads);
    for (float v : d) {
        std::uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        o.dist.push_back(b);
    }
    // Read last, so the text holds the messages of all the steps that were given the sink, in the
    // order they were written.
    o.messages = said.text;
    return o;
}

TEST(ThreadsForced, LibraryStepsSameOnEveryCount) {
    Forced forced;
    const struct {
        const char* name;
        int count, dim, classes, nan_every;
    } cases[] = {
        {"fewer vectors than threads", 3, 2, 2, 0},
        {"one class", 300, 5, 1, 0},
        {"empty classes", 400, 3, 5, 0},  // labels 1, 3, 5: classes 2 and 4 empty
        {"NaN data", 300, 4, 3, 17},
        {"long lines", 200, 90, 3, 0},  // longer than the small buffers
    };
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/cbtrain-threads-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/data.dat";
    std::mt19937 g(5);
    for (const auto& c : cases) {
        // Blank lines around the dimension, and the lines of spaces after some records below, must
        // be skipped alike wherever a buffer happens to end.
        std::string text = "\n" + std::to_string(c.dim) + "\n\n";
        for (int t = 0; t < c.count; t++) {
            const int y = c.classes == 5 ? 1 + 2 * (t % 3) : 1 + t % c.classes;
            for (int k = 0; k < c.dim; k++) {
                // With nan_every 17, vectors 1, 18, 35 and so on get a NaN as their second
                // component.
                if (c.nan_every > 0 && t % c.nan_every == 1 && k == 1)
                    text += "nan ";
                else
                    text += std::to_string(y + static_cast<int>(g() % 1000) / 997.0) + " ";
            }
            text += std::to_string(y) + (t % 7 == 3 ? "\n  \n" : "\n");
        }
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        // One thread gives the reference that the other counts are held to.
        const Outputs want = run_all(path, 1);
        for (int threads : {2, 3, 8}) {
            const Outputs got = run_all(path, threads);
            EXPECT_EQ(got.read, want.read) << c.name << ", threads " << threads;
            EXPECT_EQ(got.designed, want.designed) << c.name << ", threads " << threads;
            EXPECT_EQ(got.window, want.window) << c.name << ", threads " << threads;
            EXPECT_EQ(got.group, want.group) << c.name << ", threads " << threads;
            EXPECT_EQ(got.index, want.index) << c.name << ", threads " << threads;
            EXPECT_EQ(got.dist, want.dist) << c.name << ", threads " << threads;
            EXPECT_EQ(got.messages, want.messages) << c.name << ", threads " << threads;
        }
        // A bad record beyond the first buffers is the one named, whatever the count.
        text += "1 2\n";
        // Each of these lines is a single number and so is bad as well, which gives the later
        // buffers errors of their own. The "1 2" line before them, too short even for dimension 2,
        // must still be the one reported.
        for (int t = 0; t < 50; t++)
            text += std::string(c.dim, '1').replace(0, 0, "") + "\n";
        f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::string first;
        for (int threads : {1, 2, 3, 8}) {
            try {
                cbtrain::read_vectors(path.c_str(), cbtrain::Sink{}, threads);
                ADD_FAILURE() << "read a bad file";
            } catch (const cbtrain::Error& e) {
                // The count 1 comes first in the list, so first is filled before the other counts
                // are compared with it.
                if (threads == 1)
                    first = e.what();
                EXPECT_EQ(std::string(e.what()), first) << c.name << ", threads " << threads;
            }
        }
        EXPECT_NE(first.find("expected"), std::string::npos) << first;
    }
    // rmdir removes only an empty directory, so the data file has to go first.
    std::remove(path.c_str());
    rmdir(dir_template);
}

}  // namespace
