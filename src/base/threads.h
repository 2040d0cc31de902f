// Thread counts and a small team of worker threads for deterministic parallel
// loops: work is cut into parts that each write their own outputs, and whatever
// is combined afterwards is combined in part order, so no result depends on how
// many threads there are.
#ifndef CBTRAIN_BASE_THREADS_H
#define CBTRAIN_BASE_THREADS_H

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

// More threads than this are not started, whatever is asked for.
inline constexpr int kMaxThreads = 256;

// The cores this process may use: the CPUs of its affinity mask, fewer where a
// cgroup CPU quota (v2 cpu.max, v1 cfs quota) allows less; at least 1.
int available_cores();

// CBTRAIN_THREADS: 0 when it is not set, otherwise the positive integer it
// holds. Any other value (empty, 0, negative, text, trailing characters, out of
// range) throws Error(1) naming it.
int threads_from_environment();

// The text check behind threads_from_environment: the positive decimal integer
// text holds, or -1.
int parse_thread_count(const char* text);

// The thread count a request stands for: requested itself (at most kMaxThreads)
// when positive, the available cores otherwise.
int resolve_threads(int requested);

// The least work (in the caller's units) worth a thread's share: floor, or 1
// while a test has asked for every split it can get.
long long share_floor(long long floor);
// Tests: split every shared piece of work as finely as the team allows (and
// use every thread of a team, whatever the cores).
void threads_force_split(bool on);
bool threads_split_forced();

// How many of a relay's helpers take pieces, from the lead's waits at the
// end of its rounds. A slow wait (a helper that held a piece lost its core)
// counts against the team and a round without one pays some of that off; only
// slow waits that come close together, as when other work keeps taking the
// cores, halve the helpers (a lone one, as a shared machine gives now and
// then, costs only that wait; halving for it cost the helpers' work for
// thousands of rounds). One helper is taken on again after a calm, the longer
// the more often halving was needed.
class RelayPacing {
  public:
    // A slow wait's debt in rounds, and the debt that halves the helpers: a
    // fourth slow wait within some hundreds of rounds of three.
    static constexpr int kSlowDebt = 512;
    static constexpr int kDebtLimit = 3 * kSlowDebt;
    // Rounds without halving before a helper is taken on again, at least.
    static constexpr int kCalmRounds = 2048;

    explicit RelayPacing(int helpers) : helpers_(helpers), active_(helpers) {}
    // After a round, with whether the lead's wait was slow: the helpers to use.
    int after_round(bool slow);
    int active() const { return active_; }

  private:
    int helpers_, active_;
    int debt_ = 0;                   // rounds' worth of slow waits not yet paid off
    int calm_ = 0;                   // rounds since the last halving
    int calm_needed_ = kCalmRounds;  // before another helper is taken on
};

// Rounds of pieces of work that one thread, the lead, hands out to helper
// threads while it works on something else: a helper takes the next piece not
// yet taken, and the lead does whatever is left when it comes to wait, so a
// helper that has lost its core holds up nothing but the piece it holds (and
// where that keeps happening, fewer helpers are used).
// Helpers spin between rounds (for some tens of microseconds), then yield, then
// sleep. A round's pieces write outputs of their own; which thread does which
// piece never matters.
class Relay {
  public:
    static constexpr int kMaxPieces = 32;

    explicit Relay(int helpers) : helpers_(helpers), active_(helpers), pacing_(helpers) {}
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int helpers() const { return helpers_; }
    // Lead: a round of pieces 0 .. pieces-1 (at most kMaxPieces) of
    // task(piece, helper), helper the thread's number (0 for the lead); task
    // lives until finish(). One round at a time.
    template <typename F>
    void offer(int pieces, F& task) {
        offer_erased(pieces, &call<F>, &task);
    }
    // Lead: does the pieces not yet taken and waits for the others; an
    // exception from a piece is rethrown, the lowest piece's.
    void finish();
    // Helper helper (1 .. helpers()): takes pieces until the lead closes the
    // relay, its own ones (helper - 1, + helpers(), ...) first.
    void serve(int helper);
    // Lead: no more rounds; helpers return from serve.
    void close();

  private:
    using Task = void (*)(void* context, int piece, int helper);
    template <typename F>
    static void call(void* context, int piece, int helper) {
        (*static_cast<F*>(context))(piece, helper);
    }
    void offer_erased(int pieces, Task task, void* context);
    // Takes and does pieces of round round, as helper (0: the lead), until
    // none of them is left open.
    void take(unsigned long long round, int helper);
    // Helpers above n sleep until taken on again.
    void set_active(int n);
    void run_piece(Task task, void* context, int piece, int helper);

    struct Round {
        std::atomic<Task> task{nullptr};
        std::atomic<void*> context{nullptr};
        std::atomic<int> pieces{0};
    };
    // A piece's state, 2 r + 1 once taken in round r: in round q it is open
    // while below 2 q. In a cache line of its own: helpers taking their own
    // pieces do not queue on one word.
    struct alignas(64) Claim {
        std::atomic<unsigned long long> state{1};  // taken in round 0, never offered
    };
    int helpers_;
    Round rounds_[2];                                       // by round parity
    alignas(64) std::atomic<unsigned long long> round_{0};  // the round offered last
    alignas(64) std::atomic<unsigned long long> done_{0};   // pieces done, all rounds
    Claim claims_[kMaxPieces];
    // Read by spinning helpers: kept off the lines the lead writes every round.
    alignas(64) std::atomic<bool> closed_{false};
    std::atomic<int> active_;  // helpers 1 .. active_ take pieces
    std::atomic<int> sleepers_{0};
    // The lead's own.
    alignas(64) unsigned long long target_ = 0;  // pieces offered, all rounds
    int last_pieces_ = 0;                        // in the round before
    RelayPacing pacing_;                         // how many helpers should take pieces
    std::exception_ptr error_;
    int error_piece_ = -1;
    alignas(64) std::mutex mutex_;
    std::condition_variable wake_;
    std::mutex error_mutex_;
};

// The calling thread and up to threads - 1 workers, started when first needed
// and ended by the destructor. A team of 1 never starts a thread. A team runs
// for one caller at a time (parts may each run a team of their own).
class Workers {
  public:
    explicit Workers(int threads);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    int size() const { return size_; }

    // Calls task(part) for every part of 0 .. parts-1 and returns when all have
    // returned; thread i of the team runs parts i, i + size(), ... (the caller
    // is thread 0). An exception
    // from a part is rethrown after all have ended, the lowest part's first.
    // Called from inside a task of the same team, it runs the parts one by one.
    template <typename F>
    void run(int parts, F&& task) {
        using T = std::remove_reference_t<F>;
        run_erased(parts, &call<T>, const_cast<void*>(static_cast<const void*>(&task)));
    }

    // body(begin, end) over [0, total) in at most size() consecutive chunks of
    // at least min_chunk (one chunk when total is below 2 min_chunk).
    template <typename F>
    void for_chunks(long long total, long long min_chunk, F&& body) {
        const int parts = chunk_count(total, min_chunk);
        run(parts, [&](int part) {
            body(chunk_begin(total, parts, part), chunk_begin(total, parts, part + 1));
        });
    }

    int chunk_count(long long total, long long min_chunk) const;

    // lead(relay) on the calling thread while up to helpers other threads of
    // the team serve relay (a Relay); returns when lead has. With one thread
    // (or from inside a task) lead does every piece itself.
    template <typename F>
    void relay(int helpers, F&& lead) {
        const int n = size() - 1 < helpers ? size() - 1 : helpers;
        Relay r(n > 0 ? n : 0);
        run(1 + r.helpers(), [&](int part) {
            if (part > 0) {
                r.serve(part);
                return;
            }
            ScopeClose closing{&r};
            lead(r);
        });
    }
    // lead(a, b) on the calling thread while up to helpers other threads of
    // the team serve each of two relays a and b (as many for each), so that
    // a round of each can be under way at once.
    template <typename F>
    void relay2(int helpers, F&& lead) {
        const int half = (size() - 1) / 2;
        const int n = half < helpers ? half : helpers;
        Relay a(n > 0 ? n : 0), b(n > 0 ? n : 0);
        run(1 + a.helpers() + b.helpers(), [&](int part) {
            if (part > 0) {
                if (part <= a.helpers())
                    a.serve(part);
                else
                    b.serve(part - a.helpers());
                return;
            }
            ScopeClose closing_a{&a}, closing_b{&b};
            lead(a, b);
        });
    }
    static long long chunk_begin(long long total, int parts, int part) {
        return static_cast<long long>(static_cast<__int128>(total) * part / parts);
    }

  private:
    struct ScopeClose {
        Relay* relay;
        ~ScopeClose() { relay->close(); }
    };
    using Task = void (*)(void* context, int part);
    template <typename F>
    static void call(void* context, int part) {
        (*static_cast<F*>(context))(part);
    }
    void run_erased(int parts, Task task, void* context);
    void start();
    void work(int index);
    void run_parts(int index);

    int size_;
    bool started_ = false;
    std::vector<std::thread> threads_;
    std::vector<std::exception_ptr> errors_;
    Task task_ = nullptr;
    void* context_ = nullptr;
    int parts_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> generation_{0};
    std::atomic<int> pending_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
};

#endif
