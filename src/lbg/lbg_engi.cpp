#include "lbg/lbg_engi.h"

#include <immintrin.h>

#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/scope.h"
#include "base/sink.h"
#include "base/threads.h"

namespace {
constexpr int kMaxPasses = 100;
constexpr double kStopDifference = 1e-30;
constexpr double kSplitFactor = 1e-5;

// Below this many vector x code x component units (some 100 us) a thread's share
// of a pass does not pay for waking it, and on a busy machine for waiting on it.
constexpr long long kMinShare = 1 << 20;
constexpr int kLanes = 8;  // training vectors to a block of DataLanes

// A chunk of the search a crew shares out (about 100 us of work).
constexpr long long kChunkWork = 1 << 16;

extended LBG_Codebook_run(float** codebook, float** data, int n, int nvec, int dim, bool fast,
                          int verbose, const cbtrain::Sink& sink, int part, int parts,
                          Workers* team);
bool LBG_Codebook_in_place(float** codebook, float** data, int n, int nvec, int dim, int verbose,
                           const cbtrain::Sink& sink, int part, int parts, const InPlace& where,
                           extended* result);
}  // namespace

int winning_cell(float** codebook, const float* x, int n, int dim, float* dist) {
    int best = 0;
    extended best_dist = Sentinel;
    for (int i = 0; i < n; i++) {
        const extended sum = squared_distance(codebook[i], x, dim);
        if (sum < best_dist) {
            best_dist = sum;
            best = i;
        }
    }
    *dist = static_cast<float>(best_dist);
    return best;
}

void centroid(float** data, float* code, const int* labels, int nvec, int dim, int cell) {
    Owned1D<float> AvgBuf(dim, "AvgBuf");
    long long members = 0;
    for (int t = 0; t < nvec; t++) {
        if (labels[t] != cell)
            continue;
        for (int k = 0; k < dim; k++)
            AvgBuf[k] = AvgBuf[k] + data[t][k];
        members++;
    }
    if (members != 0) {
        for (int k = 0; k < dim; k++)
            code[k] = static_cast<float>(static_cast<extended>(AvgBuf[k]) / members);
    }
}

extended LBG_Codebook(float** codebook, float** data, int n, int nvec, int dim, int verbose,
                      const cbtrain::Sink& sink, int part, int parts, Workers* team,
                      const InPlace* in_place) {
    extended D;
    if (kFastPaths && in_place != nullptr &&
        LBG_Codebook_in_place(codebook, data, n, nvec, dim, verbose, sink, part, parts, *in_place,
                              &D))
        return D;
    return LBG_Codebook_run(codebook, data, n, nvec, dim, kFastPaths, verbose, sink, part, parts,
                            team);
}

extended LBG_Codebook_plain(float** codebook, float** data, int n, int nvec, int dim, int verbose,
                            const cbtrain::Sink& sink, int part, int parts) {
    return LBG_Codebook_run(codebook, data, n, nvec, dim, false, verbose, sink, part, parts,
                            nullptr);
}

namespace {

// After a pass's centroids: counts the pass, keeps its distortion for the next
// stop test and reports it; true when no further pass may follow.
bool pass_ended(extended D, int& passes, float& previous, int verbose, const cbtrain::Sink& sink,
                int part, int parts) {
    passes++;
    previous = static_cast<float>(D);
    if (verbose > 1)
        sink_printf(sink, "VQ error %f\n", static_cast<double>(D));
    if (parts > 0)
        sink_progress(sink, "design", part, parts, part - 1, parts);
    return passes >= kMaxPasses;
}

extended LBG_Codebook_run(float** codebook, float** data, int n, int nvec, int dim, bool fast,
                          int verbose, const cbtrain::Sink& sink, int part, int parts,
                          Workers* team) {
    int passes = 0;
    float previous = Sentinel;
    Owned1D<int> labels(nvec, "labels");
    DataLanes lanes;
    ScopeExit close_lanes([&] { data_lanes_close(lanes); });
    fast = fast && n >= 1 && data_lanes_open(lanes, data, nvec, dim, n);
    // The assignment pass shared out: every thread searches its own blocks with
    // scratch of its own; the distortion is still summed in data order.
    int shares = 1;
    std::vector<DataLanes> scratch;
    float* dists = nullptr;
    ScopeExit close_scratch([&] {
        for (DataLanes& s : scratch)
            data_lanes_scratch_close(s);
        Free1d(dists);
    });
    if (fast && team != nullptr) {
        const long long share = static_cast<long long>(kLanes) * n * dim;
        shares = team->chunk_count(lanes.blocks, (share_floor(kMinShare) + share - 1) / share);
        if (shares > 1)
            dists = static_cast<float*>(allo_detail::zero_block(nvec, sizeof(float)));
        scratch.resize(shares);
        for (int p = 1; p < shares && dists != nullptr; p++)
            if (!data_lanes_scratch(scratch[p], lanes))
                shares = 1;
        if (dists == nullptr)
            shares = 1;
    }
    // The codebook packed for the dot-product filter, once a pass, where the
    // lanes (every scratch has them where the first has) hold its scratch.
    DotBook dot;
    ScopeExit close_dot([&] { dot_book_close(dot); });
    extended D;
    for (;;) {
        D = 0;
        dot_book_close(dot);
        const DotBook* packed =
            fast && lanes.dot != nullptr && dot_book_open(dot, codebook, n, dim) ? &dot : nullptr;
        // Blocks [b0, b1) into labels and dists (from vector 8 b0 on).
        auto search = [&](const DataLanes& L, long long b0, long long b1, float* d) {
            if (packed == nullptr) {
                for (long long b = b0; b < b1; b++)
                    winning_cells_fast(L, codebook, data, n, static_cast<int>(b),
                                       labels + kLanes * b, d + kLanes * (b - b0));
                return;
            }
            const long long t1 = kLanes * b1 < nvec ? kLanes * b1 : nvec;
            for (long long t = kLanes * b0; t < t1; t += kDotTile) {
                const int m = t1 - t < kDotTile ? static_cast<int>(t1 - t) : kDotTile;
                winning_cells_dot(L, *packed, codebook, data + t, m, n, labels + t,
                                  d + (t - kLanes * b0),
                                  lanes.norm != nullptr ? lanes.norm + t : nullptr);
            }
        };
        if (fast && shares > 1) {
            team->run(shares, [&](int q) {
                const long long b0 = Workers::chunk_begin(lanes.blocks, shares, q);
                search(q == 0 ? lanes : scratch[q], b0,
                       Workers::chunk_begin(lanes.blocks, shares, q + 1), dists + kLanes * b0);
            });
            for (int t = 0; t < nvec; t++)
                D += static_cast<extended>(dists[t]) * dists[t];
        } else if (fast) {
            float d[kDotTile];
            for (int b = 0; b < lanes.blocks; b += kDotTile / kLanes) {
                const int b1 =
                    b + kDotTile / kLanes < lanes.blocks ? b + kDotTile / kLanes : lanes.blocks;
                search(lanes, b, b1, d);
                const int t1 = kLanes * b1 < nvec ? kLanes * b1 : nvec;
                for (int t = kLanes * b; t < t1; t++)
                    D += static_cast<extended>(d[t - kLanes * b]) * d[t - kLanes * b];
            }
        } else {
            for (int t = 0; t < nvec; t++) {
                float d;
                labels[t] = winning_cell(codebook, data[t], n, dim, &d);
                D += static_cast<extended>(d) * d;
            }
        }
        D /= static_cast<extended>(nvec) * dim;
        if (static_cast<extended>(previous) - D < kStopDifference)
            break;
        if (!(fast && centroids_fast(data, codebook, labels, nvec, dim, n, team))) {
            for (int i = 0; i < n; i++)
                centroid(data, codebook[i], labels, nvec, dim, i);
        }
        if (pass_ended(D, passes, previous, verbose, sink, part, parts))
            break;
    }
    return D;
}

// The sums of chunk c of a sum pass: one cell's sums of a range of components,
// its members added in data order (each reads stretches of its members' rows).
void sum_chunk(const CrewPass& p, int c) {
    const int ranges = (p.dim + p.chunk_width - 1) / p.chunk_width;
    const int cell = c / ranges;
    const int k0 = c % ranges * p.chunk_width;
    const int w = p.dim - k0 < p.chunk_width ? p.dim - k0 : p.chunk_width;
    float* row = p.sums + static_cast<long long>(cell) * p.dim + k0;
    for (int t = 0; t < p.nvec; t++)
        if (p.labels[t] == cell)
            add_to_row(row, p.data[t] + k0, w);
}

// Chunk c of a pass with lanes of the thread doing it.
void do_chunk(const CrewPass& p, int c, DataLanes& L) {
    if (p.chunk_width > 0) {
        sum_chunk(p, c);
        return;
    }
    const long long blocks = (static_cast<long long>(p.nvec) + kLanes - 1) / kLanes;
    const long long b0 = static_cast<long long>(c) * p.chunk_blocks;
    const long long b1 = b0 + p.chunk_blocks < blocks ? b0 + p.chunk_blocks : blocks;
    const long long t1 = kLanes * b1 < p.nvec ? kLanes * b1 : p.nvec;
    // The dot-product filter where the pass packed the codebook for it and
    // these lanes hold its scratch, a tile of vectors at a time.
    const bool dot = p.dot != nullptr && L.dot != nullptr;
    const int step = dot ? kDotTile : kLanes;
    for (long long t0 = kLanes * b0; t0 < t1; t0 += step) {
        const int m = t1 - t0 < step ? static_cast<int>(t1 - t0) : step;
        // The next rows, scattered through the data, on their way while these
        // are searched (every line of a row, its last one included).
        for (long long t = t0 + step; t < t0 + 2 * step && t < p.nvec; t++) {
            for (int k = 0; k < p.dim; k += 16)
                __builtin_prefetch(p.data[t] + k);
            __builtin_prefetch(p.data[t] + p.dim - 1);
        }
        if (dot)
            winning_cells_dot(L, *p.dot, p.codebook, p.data + t0, m, p.n, p.labels + t0,
                              p.dists + t0, p.norms != nullptr ? p.norms + t0 : nullptr);
        else
            winning_cells_rows(L, p.codebook, p.code_lanes, p.data + t0, m, p.n, p.labels + t0,
                               p.dists + t0);
    }
}

// The next chunk of the pass in slot, with the pass it belongs to; -1 when none is left.
int take_chunk(CrewSlot& slot, CrewPass* pass) {
    const std::lock_guard<std::mutex> hold(slot.lock);
    if (slot.next >= slot.pass.chunks)
        return -1;
    if (pass != nullptr)
        *pass = slot.pass;
    const int c = slot.next++;
    if (slot.next == slot.pass.chunks)
        slot.open.store(false, std::memory_order_relaxed);
    return c;
}

// Folds chunk c of search pass p into its fold (the caller holds the token).
void fold_chunk(const CrewPass& p, PassFold& f, int c) {
    const long long t0 = static_cast<long long>(c) * p.chunk_blocks * kLanes;
    const long long t1 = t0 + static_cast<long long>(p.chunk_blocks) * kLanes < p.nvec
                             ? t0 + static_cast<long long>(p.chunk_blocks) * kLanes
                             : p.nvec;
    for (long long t = t0; t < t1; t++) {
        f.D += static_cast<extended>(p.dists[t]) * p.dists[t];
        f.members[p.labels[t]]++;
    }
    if (f.sums)
        add_rows(p.sums, p.dim, p.data + t0, p.labels + t0, t1 - t0, 0, p.dim);
}

void fold_lock(PassFold& f) {
    for (int spins = 0; f.token.exchange(1, std::memory_order_acquire) != 0; spins++) {
        if (spins < 256)
            _mm_pause();
        else
            std::this_thread::yield();
    }
}

// Folds the chunks of p searched and not yet folded, in order, unless another
// thread is doing so; p is left alone once its pass has ended.
void fold_ready(const CrewPass& p) {
    PassFold& f = *p.fold;
    f.inside.fetch_add(1, std::memory_order_seq_cst);
    ScopeExit leave([&] { f.inside.fetch_sub(1, std::memory_order_seq_cst); });
    for (;;) {
        if (f.token.exchange(1, std::memory_order_seq_cst) != 0)
            return;  // the holder sees this chunk when it looks again
        if (f.id.load(std::memory_order_relaxed) == p.id) {
            int c = f.next.load(std::memory_order_relaxed);
            for (; c < p.chunks && p.done[c].load(std::memory_order_seq_cst) == p.id; c++) {
                fold_chunk(p, f, c);
                f.next.store(c + 1, std::memory_order_release);
            }
        }
        f.token.store(0, std::memory_order_seq_cst);
        // A chunk finished while the token was held found it taken: look again.
        const int c = f.next.load(std::memory_order_seq_cst);
        if (f.id.load(std::memory_order_seq_cst) != p.id || c >= p.chunks ||
            p.done[c].load(std::memory_order_seq_cst) != p.id)
            return;
    }
}

// The centroids from the sums of the pass (n rows of dim) and members[i], the
// vectors of cell i: as centroid makes them, unless a sum is NaN (which NaN a
// sum keeps is the plain centroid's to say).
void centroids_from_sums(float** codebook, float** data, const int* labels, const float* sums,
                         const long long* members, int nvec, int dim, int n) {
    for (long long j = 0; j < static_cast<long long>(n) * dim; j++) {
        if (sums[j] != sums[j]) {
            for (int i = 0; i < n; i++)
                centroid(data, codebook[i], labels, nvec, dim, i);
            return;
        }
    }
    for (int i = 0; i < n; i++) {
        if (members[i] == 0)
            continue;
        const float* row = sums + static_cast<long long>(i) * dim;
        for (int k = 0; k < dim; k++)
            codebook[i][k] = static_cast<float>(static_cast<extended>(row[k]) / members[i]);
    }
}

// LBG_Codebook_run's fast path through row pointers: every pass searches block
// after block (helped by the crew, if any) and forms the distortion and the
// centroid sums of each chunk in data order once it is searched; when the pass
// stops the iteration, its sums are dropped. False, with nothing done, when the
// lanes are missing or memory is short.
bool LBG_Codebook_in_place(float** codebook, float** data, int n, int nvec, int dim, int verbose,
                           const cbtrain::Sink& sink, int part, int parts, const InPlace& where,
                           extended* result) {
    DataLanes* L = where.lanes;
    if (L == nullptr || n < 1 || n > L->codes || nvec < 1 || dim != L->dim)
        return false;
    const long long blocks = (static_cast<long long>(nvec) + kLanes - 1) / kLanes;
    const long long per_block = static_cast<long long>(kLanes) * n * dim;
    long long chunk_blocks = (share_floor(kChunkWork) + per_block - 1) / per_block;
    if (chunk_blocks > blocks)
        chunk_blocks = blocks;
    const long long chunks = (blocks + chunk_blocks - 1) / chunk_blocks;
    // Sum chunks: a cell and a stretch of components (1 KB of a row).
    long long width = share_floor(256);
    if (width > dim)
        width = dim;
    const long long sum_chunks = n * ((dim + width - 1) / width);
    const long long most = chunks > sum_chunks ? chunks : sum_chunks;
    int* labels = static_cast<int*>(allo_detail::zero_block(nvec, sizeof(int)));
    float* dists = static_cast<float*>(allo_detail::zero_block(nvec, sizeof(float)));
    float* sums = static_cast<float*>(
        allo_detail::zero_block(static_cast<long long>(n) * dim, sizeof(float)));
    long long* members = static_cast<long long*>(allo_detail::zero_block(n, sizeof(long long)));
    // Without it (and below a group of eight codes, most of whose arithmetic
    // would be wasted), the search puts every block's vectors in lanes instead.
    float* code_lanes =
        n >= kLanes
            ? static_cast<float*>(allo_detail::zero_block(
                  static_cast<long long>(n + kLanes - 1) / kLanes * kLanes * dim, sizeof(float)))
            : nullptr;
    // The vectors' norms for the dot-product filter, once for every pass.
    const bool dot_wanted = kFastPaths && dot_search_pays(n, dim);
    float* norms =
        dot_wanted ? static_cast<float*>(allo_detail::zero_block(nvec, sizeof(float))) : nullptr;
    if (norms != nullptr)
        for (int t = 0; t < nvec; t++)
            norms[t] = dot_norm(data[t], dim);
    std::unique_ptr<std::atomic<int>[]> done(new (std::nothrow) std::atomic<int>[most]);
    ScopeExit release([&] {
        Free1d(labels);
        Free1d(dists);
        Free1d(sums);
        Free1d(members);
        Free1d(code_lanes);
        Free1d(norms);
    });
    if (labels == nullptr || dists == nullptr || sums == nullptr || members == nullptr || !done)
        return false;
    for (long long c = 0; c < most; c++)
        done[c].store(0, std::memory_order_relaxed);
    Crew* crew = where.crew;
    CrewSlot* slot = crew != nullptr ? &crew->slot[where.slot] : nullptr;
    PassFold alone_fold;
    PassFold& fold = slot != nullptr ? slot->fold : alone_fold;
    CrewPass search;
    search.codebook = codebook;
    search.data = data;
    search.n = n;
    search.nvec = nvec;
    search.dim = dim;
    search.labels = labels;
    search.dists = dists;
    search.sums = sums;
    search.done = done.get();
    search.chunk_blocks = static_cast<int>(chunk_blocks);
    search.chunks = static_cast<int>(chunks);
    search.code_lanes = code_lanes;
    search.norms = norms;
    CrewPass summing = search;
    search.fold = &fold;
    summing.chunk_width = static_cast<int>(width);
    summing.chunks = static_cast<int>(sum_chunks);
    int id = slot != nullptr ? slot->pass.id : 0;
    // The chunks of p, put up for the crew, taken by this thread too; a search
    // pass returns once every chunk is folded, a sum pass once every chunk is done.
    auto run = [&](CrewPass& p) {
        p.id = ++id;
        if (p.fold != nullptr) {
            fold_lock(fold);
            fold.id.store(p.id, std::memory_order_relaxed);
            fold.next.store(0, std::memory_order_relaxed);
            fold.token.store(0, std::memory_order_release);
        }
        int alone = 0;  // the next chunk, without a crew
        if (slot != nullptr) {
            const std::lock_guard<std::mutex> hold(slot->lock);
            slot->pass = p;
            slot->next = 0;
            slot->open.store(true, std::memory_order_release);
        }
        int next_done = 0, waits = 0;
        for (;;) {
            const int c =
                slot != nullptr ? take_chunk(*slot, nullptr) : (alone < p.chunks ? alone++ : -1);
            if (c >= 0) {
                do_chunk(p, c, *L);
                done[c].store(p.id, std::memory_order_seq_cst);
            }
            if (p.fold != nullptr) {
                const int f = fold.next.load(std::memory_order_acquire);
                if (f < p.chunks && (c >= 0 || done[f].load(std::memory_order_acquire) == p.id))
                    fold_ready(p);
                if (fold.next.load(std::memory_order_acquire) == p.chunks)
                    break;
            } else {
                while (next_done < p.chunks &&
                       done[next_done].load(std::memory_order_acquire) == p.id)
                    next_done++;
                if (next_done == p.chunks)
                    break;
            }
            // Another thread is finishing a chunk; on a busy machine it may
            // have lost its processor, perhaps to this thread.
            if (c < 0) {
                if (++waits < 256)
                    _mm_pause();
                else
                    std::this_thread::yield();
            }
        }
        if (p.fold != nullptr) {
            // Ended: a helper's late look finds nothing to fold, and none is
            // still looking at this pass's arrays.
            fold_lock(fold);
            fold.id.store(0, std::memory_order_seq_cst);
            fold.token.store(0, std::memory_order_seq_cst);
            for (int spins = 0; fold.inside.load(std::memory_order_seq_cst) != 0; spins++) {
                if (spins < 256)
                    _mm_pause();
                else
                    std::this_thread::yield();
            }
        }
    };
    // The codebook packed for the dot-product filter once a pass, where it pays:
    // a thread whose lanes lack its scratch takes the lanes' pass.
    DotBook dot;
    ScopeExit close_dot([&] { dot_book_close(dot); });
    int passes = 0;
    float previous = Sentinel;
    extended D;
    for (;;) {
        D = 0;
        // Formed from each searched chunk as the search goes (from the cache,
        // for the chunks this thread searched), or, with at least two idle
        // threads to each class still designed, shared out after the search.
        const int idle = crew != nullptr ? crew->helping.load(std::memory_order_relaxed) : 0;
        const int designing = crew != nullptr ? static_cast<int>(crew->slot.size()) - idle : 1;
        const bool shared = idle > 0 && idle >= 2 * designing;
        fold.D = 0;
        fold.members = members;
        fold.sums = !shared;
        if (code_lanes != nullptr)
            code_lanes_fill(code_lanes, codebook, n, dim);
        dot_book_close(dot);
        search.dot = dot_wanted && dot_book_open(dot, codebook, n, dim) ? &dot : nullptr;
        run(search);
        D = fold.D;
        D /= static_cast<extended>(nvec) * dim;
        if (static_cast<extended>(previous) - D < kStopDifference)
            break;
        if (shared)
            run(summing);
        centroids_from_sums(codebook, data, labels, sums, members, nvec, dim, n);
        std::memset(sums, 0, sizeof(float) * static_cast<std::size_t>(n) * dim);
        std::memset(members, 0, sizeof(long long) * static_cast<std::size_t>(n));
        if (pass_ended(D, passes, previous, verbose, sink, part, parts))
            break;
    }
    *result = D;
    return true;
}

}  // namespace

void crew_help(Crew& crew, int self, DataLanes& lanes) {
    const int slots = static_cast<int>(crew.slot.size());
    crew.helping.fetch_add(1, std::memory_order_relaxed);
    int idle = 0;
    while (crew.remaining.load(std::memory_order_acquire) > 0) {
        bool worked = false;
        for (int i = 1; i <= slots && !worked; i++) {
            CrewSlot& slot = crew.slot[(self + i) % slots];
            if (!slot.open.load(std::memory_order_relaxed))
                continue;
            CrewPass pass;
            const int c = take_chunk(slot, &pass);
            if (c < 0 || pass.n > lanes.codes || pass.dim != lanes.dim)
                continue;
            do_chunk(pass, c, lanes);
            pass.done[c].store(pass.id, std::memory_order_seq_cst);
            if (pass.fold != nullptr)
                fold_ready(pass);
            worked = true;
        }
        if (worked)
            idle = 0;
        else if (++idle < 64)
            _mm_pause();
        else
            std::this_thread::yield();
    }
}

void class_mean_plain(float** data, float* mean, int nvec, int dim) {
    for (int k = 0; k < dim; k++) {
        extended sum = 0;
        for (int t = 0; t < nvec; t++)
            sum += data[t][k];
        mean[k] = static_cast<float>(sum / nvec);
    }
}

void split_codebook_step(float** codebook, long long n, int dim) {
    for (long long j = 0; j < n; j++) {
        for (int k = 0; k < dim; k++) {
            float v = codebook[j][k];
            extended p = static_cast<extended>(v) * kSplitFactor;
            codebook[j + n][k] = static_cast<float>(v + p);
            codebook[j][k] = static_cast<float>(v - p);
        }
    }
}

void Split_Codebook(float** codebook, float** data, int codes, int nvec, int dim, int verbose,
                    const cbtrain::Sink& sink, int part, int parts, Workers* team,
                    const InPlace* in_place) {
    if (kFastPaths)
        class_mean_fast(data, codebook[0], nvec, dim, team);
    else
        class_mean_plain(data, codebook[0], nvec, dim);
    long long n = 1;
    if (codes <= 1)
        return;
    do {
        split_codebook_step(codebook, n, dim);
        n *= 2;
        if (verbose)
            sink_printf(sink, "Current code vector number: %lld\n", n);
        LBG_Codebook(codebook, data, static_cast<int>(n), nvec, dim, verbose, sink, part, parts,
                     team, in_place);
    } while (codes >= 2 * n);
}

void lbg_engine(float** DataMatrix, const int* DataClass, int DataNum, int DataDim, int c,
                float** one_book, int codes, int verbose, const cbtrain::Sink& sink, int parts,
                Workers* team, const InPlace* in_place) {
    if (in_place != nullptr) {
        int count = 0;
        for (int t = 0; t < DataNum; t++)
            count += DataClass[t] == c;
        Owned1D<float*> rows(count, "OneClass");
        for (int t = 0, row = 0; t < DataNum; t++)
            if (DataClass[t] == c)
                rows[row++] = DataMatrix[t];
        if (verbose)
            sink_printf(sink, "VQLBG for class %d\n", c);
        if (parts > 0)
            sink_progress(sink, "design", c, parts, c - 1, parts);
        Split_Codebook(one_book, rows, codes, count, DataDim, verbose, sink, c, parts, nullptr,
                       in_place);
        return;
    }
    // The class's vectors in data order, found and copied in chunks of the data
    // (each chunk's rows go where the counts of the chunks before it place them).
    const int pieces = team != nullptr ? team->chunk_count(DataNum, share_floor(1 << 16)) : 1;
    std::vector<int> first(static_cast<std::size_t>(pieces) + 1, 0);
    auto chunk = [&](int p, long long* b, long long* e) {
        *b = Workers::chunk_begin(DataNum, pieces, p);
        *e = Workers::chunk_begin(DataNum, pieces, p + 1);
    };
    auto count_part = [&](int p) {
        long long b, e;
        chunk(p, &b, &e);
        int n = 0;
        for (long long t = b; t < e; t++)
            n += DataClass[t] == c;
        first[p + 1] = n;
    };
    if (pieces > 1)
        team->run(pieces, count_part);
    else
        count_part(0);
    for (int p = 0; p < pieces; p++)
        first[p + 1] += first[p];
    const int count = first[pieces];
    Owned2D<float> OneClass(count, DataDim, "OneClass");
    auto copy_part = [&](int p) {
        long long b, e;
        chunk(p, &b, &e);
        for (long long t = b, row = first[p]; t < e; t++) {
            if (DataClass[t] != c)
                continue;
            std::memcpy(OneClass[row], DataMatrix[t], sizeof(float) * DataDim);
            row++;
        }
    };
    if (pieces > 1)
        team->run(pieces, copy_part);
    else
        copy_part(0);
    if (verbose)
        sink_printf(sink, "VQLBG for class %d\n", c);
    if (parts > 0)
        sink_progress(sink, "design", c, parts, c - 1, parts);
    Split_Codebook(one_book, OneClass, codes, count, DataDim, verbose, sink, c, parts, team);
}
