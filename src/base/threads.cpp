#include "base/threads.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace {

// The team whose part a thread is running: a run of that same team from inside
// goes serially (another team's runs as usual).
thread_local const Workers* in_task = nullptr;

// A short spin before sleeping keeps back-to-back runs (one per training step)
// from paying for a wake-up each time.
constexpr int kSpins = 2000;

// Spin s of a wait: a pause at first, then a yield, so that on a busy machine a
// thread of the team that lost its core gets it back sooner.
inline void relax(int s) {
    if (s < kSpins / 4) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        sched_yield();
    }
}

// The whole numbers of a small file, or false when it cannot be read.
bool read_numbers(const char* path, char* text, std::size_t size) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    const std::size_t got = std::fread(text, 1, size - 1, f);
    std::fclose(f);
    text[got] = '\0';
    return got > 0;
}

// CPUs a quota of quota per period allows, rounded up; 0 where none is set.
int quota_cores(long long quota, long long period) {
    if (quota <= 0 || period <= 0)
        return 0;
    const long long cores = (quota + period - 1) / period;
    return cores > INT_MAX ? INT_MAX : static_cast<int>(cores);
}

int cgroup_cores() {
    char text[128];
    // v2: "max 100000" or "200000 100000".
    if (read_numbers("/sys/fs/cgroup/cpu.max", text, sizeof text)) {
        long long quota = 0, period = 0;
        if (std::sscanf(text, "%lld %lld", &quota, &period) == 2)
            return quota_cores(quota, period);
        return 0;
    }
    // v1: a quota of -1 means none.
    char period_text[128];
    if (read_numbers("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", text, sizeof text) &&
        read_numbers("/sys/fs/cgroup/cpu/cpu.cfs_period_us", period_text, sizeof period_text))
        return quota_cores(std::atoll(text), std::atoll(period_text));
    return 0;
}

}  // namespace

namespace {
std::atomic<bool> force_split{false};
}  // namespace

long long share_floor(long long floor) {
    return force_split.load(std::memory_order_relaxed) ? 1 : floor;
}

void threads_force_split(bool on) {
    force_split.store(on, std::memory_order_relaxed);
}

bool threads_split_forced() {
    return force_split.load(std::memory_order_relaxed);
}

int available_cores() {
    int cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    if (cores < 1) {
        const unsigned n = std::thread::hardware_concurrency();
        cores = n > 0 ? static_cast<int>(n) : 1;
    }
    const int quota = cgroup_cores();
    if (quota > 0 && quota < cores)
        cores = quota;
    return cores;
}

int parse_thread_count(const char* text) {
    if (text == nullptr || *text == '\0')
        return -1;
    long long v = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            return -1;
    }
    return v >= 1 ? static_cast<int>(v) : -1;
}

int threads_from_environment() {
    const char* text = std::getenv("CBTRAIN_THREADS");
    if (text == nullptr)
        return 0;
    const int n = parse_thread_count(text);
    if (n < 1)
        cb_fail(1, "ERROR: CBTRAIN_THREADS must be a positive integer, not \"%s\"\n", text);
    return n;
}

int resolve_threads(int requested) {
    const int n = requested > 0 ? requested : available_cores();
    return n < kMaxThreads ? n : kMaxThreads;
}

Workers::Workers(int threads)
    : size_(threads < 1             ? 1
            : threads > kMaxThreads ? kMaxThreads
                                    : threads) {}

Workers::~Workers() {
    if (!started_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

int Workers::chunk_count(long long total, long long min_chunk) const {
    if (min_chunk < 1)
        min_chunk = 1;
    const long long most = total / min_chunk;
    if (most <= 1)
        return 1;
    return most < size_ ? static_cast<int>(most) : size_;
}

void Workers::start() {
    started_ = true;
    threads_.reserve(size_ - 1);
    // A thread that cannot be had leaves a smaller team; the results are the
    // same with any number.
    try {
        for (int i = 1; i < size_; i++)
            threads_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
    }
    size_ = static_cast<int>(threads_.size()) + 1;
}

void Workers::run_parts(int index) {
    const Workers* outer = in_task;
    in_task = this;
    for (int part = index; part < parts_; part += size_) {
        try {
            task_(context_, part);
        } catch (...) {
            errors_[part] = std::current_exception();
        }
    }
    in_task = outer;
}

void Workers::work(int index) {
    unsigned seen = 0;
    for (;;) {
        unsigned now = generation_.load(std::memory_order_acquire);
        for (int s = 0; now == seen && s < kSpins; s++) {
            relax(s);
            now = generation_.load(std::memory_order_acquire);
        }
        if (now == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
            now = generation_.load(std::memory_order_acquire);
        }
        seen = now;
        if (stop_.load(std::memory_order_acquire))
            return;
        run_parts(index);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

void Workers::run_erased(int parts, Task task, void* context) {
    if (parts <= 0)
        return;
    const bool nested = in_task == this;
    if (size_ > 1 && parts > 1 && !nested && !started_)
        start();
    if (size_ == 1 || parts == 1 || nested) {
        // One by one, with the same rule for exceptions as the team.
        std::exception_ptr first;
        for (int p = 0; p < parts; p++) {
            try {
                task(context, p);
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
        if (first)
            std::rethrow_exception(first);
        return;
    }
    task_ = task;
    context_ = context;
    parts_ = parts;
    errors_.assign(parts, nullptr);
    pending_.store(size_ - 1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    run_parts(0);
    for (int s = 0; pending_.load(std::memory_order_acquire) != 0 && s < kSpins; s++)
        relax(s);
    if (pending_.load(std::memory_order_acquire) != 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return pending_.load(std::memory_order_acquire) == 0; });
    }
    for (int p = 0; p < parts; p++)
        if (errors_[p])
            std::rethrow_exception(errors_[p]);
}

namespace {

// A helper's wait for the next round: pauses (some tens of microseconds), then
// yields, then sleep.
constexpr int kRelayPauses = 1 << 11;
constexpr int kRelayYields = 256;
// The lead's wait for helpers that counts as slow (microseconds).
constexpr int kSlowWait = 100;

}  // namespace

int RelayPacing::after_round(bool slow) {
    debt_ = slow ? debt_ + kSlowDebt : std::max(debt_ - 1, 0);
    if (debt_ > kDebtLimit) {
        active_ /= 2;
        debt_ = 0;
        calm_ = 0;
        calm_needed_ = std::min(2 * calm_needed_, kCalmRounds << 6);
    } else if (++calm_ >= calm_needed_) {
        calm_ = 0;
        if (active_ < helpers_)
            active_++;
        calm_needed_ = std::max(calm_needed_ / 2, kCalmRounds);
    }
    return active_;
}

void Relay::offer_erased(int pieces, Task task, void* context) {
    const unsigned long long round = round_.load(std::memory_order_relaxed) + 1;
    Round& r = rounds_[round & 1];
    r.task.store(task, std::memory_order_relaxed);
    r.context.store(context, std::memory_order_relaxed);
    error_ = nullptr;
    error_piece_ = -1;
    // The pieces of the round before were taken in it, which opens them for
    // this one with no store to their lines (helpers hold them); pieces beyond
    // those are marked taken in the round before first, so a helper still on
    // an older round finds none of them open.
    for (int p = last_pieces_; p < pieces; p++)
        claims_[p].state.store(2 * round - 1, std::memory_order_relaxed);
    last_pieces_ = pieces;
    r.pieces.store(pieces, std::memory_order_release);
    target_ += static_cast<unsigned long long>(pieces);
    // No fence: the lead goes on with its own work while the stores reach the
    // helpers. A helper that goes to sleep just as the round comes out may be
    // missed here; it then misses the round (the lead does its pieces at
    // finish) and the next round, which sees it asleep, wakes it.
    round_.store(round, std::memory_order_release);
    if (sleepers_.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }
}

void Relay::run_piece(Task task, void* context, int piece, int helper) {
    try {
        task(context, piece, helper);
    } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (error_piece_ < 0 || piece < error_piece_) {
            error_ = std::current_exception();
            error_piece_ = piece;
        }
    }
    done_.fetch_add(1, std::memory_order_release);
}

void Relay::take(unsigned long long round, int helper) {
    const Round& r = rounds_[round & 1];
    const Task task = r.task.load(std::memory_order_relaxed);
    void* const context = r.context.load(std::memory_order_relaxed);
    // Read after a later round overwrote them, these name pieces that are not
    // open in this round: nothing is taken with them.
    const int pieces = std::min(r.pieces.load(std::memory_order_acquire), kMaxPieces);
    // A helper's own pieces first (the same ones every round, whose data its
    // cache still holds), then any left; the lead takes them from the end.
    const int own = helper > 0 ? (pieces + helpers_ - helper) / helpers_ : 0;
    const unsigned long long open = 2 * round;
    for (int j = 0; j < own + pieces; j++) {
        const int piece = j < own      ? helper - 1 + j * helpers_
                          : helper > 0 ? j - own
                                       : pieces - 1 - j;
        std::atomic<unsigned long long>& state = claims_[piece].state;
        unsigned long long seen = state.load(std::memory_order_relaxed);
        if (seen < open && state.compare_exchange_strong(seen, open + 1, std::memory_order_acq_rel,
                                                         std::memory_order_relaxed))
            run_piece(task, context, piece, helper);
    }
}

void Relay::finish() {
    const unsigned long long round = round_.load(std::memory_order_relaxed);
    // Where the helpers have done every piece, their claims' lines stay
    // with them.
    if (done_.load(std::memory_order_acquire) < target_)
        take(round, 0);
    bool slow = false;
    if (done_.load(std::memory_order_acquire) < target_) {
        const auto start = std::chrono::steady_clock::now();
        for (int s = 0; done_.load(std::memory_order_acquire) < target_; s++) {
            if (s < kRelayPauses) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                sched_yield();
            }
        }
        slow = std::chrono::steady_clock::now() - start > std::chrono::microseconds(kSlowWait);
    }
    const int active = pacing_.after_round(slow);
    if (active != active_.load(std::memory_order_relaxed))
        set_active(active);
    if (error_) {
        std::exception_ptr e = error_;
        error_ = nullptr;
        std::rethrow_exception(e);
    }
}

void Relay::set_active(int n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        active_.store(n, std::memory_order_seq_cst);
    }
    wake_.notify_all();
}

void Relay::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_.store(true, std::memory_order_seq_cst);
    }
    wake_.notify_all();
}

void Relay::serve(int helper) {
    unsigned long long last = 0;  // round 0 is never offered
    for (;;) {
        if (helper > active_.load(std::memory_order_acquire)) {
            // Set aside: asleep until taken on again.
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] {
                return helper <= active_.load(std::memory_order_seq_cst) ||
                       closed_.load(std::memory_order_seq_cst);
            });
            if (closed_.load(std::memory_order_seq_cst))
                return;
            last = round_.load(std::memory_order_acquire);
            take(last, helper);
            continue;
        }
        unsigned long long c = round_.load(std::memory_order_acquire);
        for (int s = 0; c == last && !closed_.load(std::memory_order_acquire); s++) {
            if (s < kRelayPauses) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else if (s < kRelayPauses + kRelayYields) {
                sched_yield();
            } else {
                std::unique_lock<std::mutex> lock(mutex_);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                wake_.wait(lock, [&] {
                    return round_.load(std::memory_order_seq_cst) != last ||
                           closed_.load(std::memory_order_seq_cst);
                });
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
                s = 0;
            }
            c = round_.load(std::memory_order_acquire);
        }
        if (c == last)
            return;  // closed
        last = c;
        take(c, helper);
    }
}
