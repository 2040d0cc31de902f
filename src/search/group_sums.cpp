// Group LVQ's class sums: exact values only for the classes that can still win.
//
// The search runs over the lane copy of code_lanes.cpp, and its bounds are the
// ones proven there.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/simd.h"
#include "search/nearest.h"
#include "store/allo_arr.h"

namespace {

constexpr int kLanes = 8;

template <typename T>
T* block_of(long long count) {
    return static_cast<T*>(allo_detail::zero_block(count, sizeof(T)));
}

}  // namespace

// ---- Group LVQ: exact class sums only where the class can still win --------
//
// AccuDist[c] is the float sum, in member order, of every member's nearest
// running distance in class c. With m the smallest approximation of the class
// for a member, that distance e lies in [(m - tau) / r - tau, r (m + tau) + tau]
// (the bound of code_lanes.cpp), and each of the count float additions of nonnegative
// terms multiplies by at most 1 + u. So the sums of these bounds, widened by
// (1 -+ u)^count and a margin for the double arithmetic, enclose AccuDist[c].
// A class whose lower bound lies above the smallest upper bound has a sum above
// another class's exact one: it cannot be the strict minimum, and its exact
// values are never needed.

namespace {

// Covers the rounding of the double arithmetic of the bounds (a few thousand
// operations at 2^-53 each, far below it).
constexpr double kBoundMargin = 0x1p-30;

// The nearest code vector of class c to x from a member's own copy of the pass.
float class_nearest_one(const CodeLanes& L, const float* approx, const float* blockmin,
                        float** CodeBook, const float* x, int c, float m, int* index) {
    *index = 0;
    if (!(m < __builtin_inff()))
        return Sentinel;  // every code vector of the class is left out, or none
    const float cut = survivor_cut(m, L.dim);
    int n = 0;
    for (int b = L.group_block[c]; b < L.group_block[c + 1]; b++) {
        if (!(blockmin[b] <= cut))
            continue;
        for (int l = 0; l < kLanes; l++) {
            const int s = b * kLanes + l;
            if (approx[s] <= cut)
                L.survivors[n++] = L.code[s];
        }
    }
    running_distances(CodeBook, L.survivors, n, x, L.dim, L.exact);
    float best = Sentinel;
    for (int j = 0; j < n; j++) {
        if (L.exact[j] < best) {
            best = L.exact[j];
            *index = L.survivors[j];
        }
    }
    return best;
}

}  // namespace

bool group_scratch_open(GroupScratch& g, const NearestSearch& s, int members) {
    g = GroupScratch();
    if (!s.fast || members < 1)
        return false;
    const long long slots = static_cast<long long>(s.lanes.blocks) * kLanes;
    g.approx = block_of<float>(members * slots);
    g.blockmin = block_of<float>(static_cast<long long>(members) * s.lanes.blocks);
    g.best = block_of<float>(static_cast<long long>(members) * s.groups);
    g.low = block_of<float>(static_cast<long long>(members) * s.groups);
    g.plain = block_of<unsigned char>(members);
    g.lower = block_of<double>(s.groups);
    g.upper = block_of<double>(s.groups);
    if (g.approx == nullptr || g.blockmin == nullptr || g.best == nullptr || g.low == nullptr ||
        g.plain == nullptr || g.lower == nullptr || g.upper == nullptr) {
        group_scratch_close(g);
        return false;
    }
    g.members = members;
    const double u = 0x1p-24;
    g.ratio = std::pow((1 + u) / (1 - u), s.lanes.dim + 2) * (1 + kBoundMargin);
    g.shrink = std::pow(1 - u, members) * (1 - kBoundMargin);
    g.grow = std::pow(1 + u, members) * (1 + kBoundMargin);
    return true;
}

void group_scratch_close(GroupScratch& g) {
    Free1d(g.approx);
    Free1d(g.blockmin);
    Free1d(g.best);
    Free1d(g.low);
    Free1d(g.plain);
    Free1d(g.lower);
    Free1d(g.upper);
    g = GroupScratch();
}

void group_accumulate(const NearestSearch& s, GroupScratch& g, float** DataMatrix,
                      const int* members, int want, float* AccuDist, int** NCode) {
    const CodeLanes& L = s.lanes;
    const int count = g.members, groups = s.groups, blocks = L.blocks;
    const long long slots = static_cast<long long>(blocks) * kLanes;
    // One pass per member, kept; members the filter cannot take are searched
    // plainly, their values then exact.
    for (int j = 0; j < count; j++) {
        const float* x = DataMatrix[members[j]];
        float* m = g.low + static_cast<long long>(j) * groups;
        float* best = g.best + static_cast<long long>(j) * groups;
        g.plain[j] = !code_lanes_approx_shared(L, x);
        if (g.plain[j]) {
            for (int c = 1; c < groups; c++)
                best[c] = class_nearest_plain(s.CodeBook, s.CodeClass, s.CodeNum, x, s.dimension, c,
                                              &NCode[j][c]);
            continue;
        }
        std::memcpy(g.approx + j * slots, L.approx, sizeof(float) * slots);
        std::memcpy(g.blockmin + static_cast<long long>(j) * blocks, L.blockmin,
                    sizeof(float) * blocks);
        for (int c = 1; c < groups; c++) {
            float v = __builtin_inff();
            for (int b = L.group_block[c]; b < L.group_block[c + 1]; b++)
                v = std::min(v, L.blockmin[b]);
            m[c] = v;
        }
    }
    const double margin = kBoundMargin, r = g.ratio;
    const double tau = L.dim * 0x1p-149;
    for (int c = 1; c < groups; c++) {
        double lo = 0, hi = 0;
        for (int j = 0; j < count; j++) {
            const long long at = static_cast<long long>(j) * groups + c;
            const float m = g.low[at];
            if (g.plain[j] || !(m < __builtin_inff())) {
                const double e = g.plain[j] ? g.best[at] : Sentinel;
                lo += e;
                hi += e;
            } else {
                lo += std::max(0.0, ((m - tau) / r - tau) * (1 - margin));
                hi += (r * (m + tau) + tau) * (1 + margin);
            }
        }
        g.lower[c] = lo * g.shrink;
        g.upper[c] = hi * g.grow;
    }
    double least = __builtin_inf();
    for (int c = 1; c < groups; c++)
        least = std::min(least, g.upper[c]);
    for (int c = 1; c < groups; c++) {
        if (!(g.lower[c] <= least) && c != want) {
            AccuDist[c] = __builtin_inff();  // above a sum that can win
            continue;
        }
        float sum = 0;
        for (int j = 0; j < count; j++) {
            const long long at = static_cast<long long>(j) * groups + c;
            float e = g.best[at];
            if (!g.plain[j])
                e = class_nearest_one(L, g.approx + j * slots,
                                      g.blockmin + static_cast<long long>(j) * blocks, s.CodeBook,
                                      DataMatrix[members[j]], c, g.low[at], &NCode[j][c]);
            sum = sum + e;
        }
        // Class want is searched for its rows; its sum counts only if it can win.
        AccuDist[c] = g.lower[c] <= least ? sum : __builtin_inff();
    }
}
