// The glvq family's filter: the codebook in lanes of eight code vectors for a
// float AVX2 pass that bounds every code vector's distance under the rule's
// metric, so that the extended distances are formed only for the few code
// vectors that may be the nearest of their side.
#ifndef CBTRAIN_LVQ_RULE_LANES_H
#define CBTRAIN_LVQ_RULE_LANES_H

#include "base/threads.h"

struct RuleLanes {
    float* comp = nullptr;       // blocks x dim x 8: component k of a block's codes side by side
    int* label = nullptr;        // blocks x 8: labels, unused slots never counted
    float* approx = nullptr;     // blocks x 8: the last pass (gmlvq: lower, then upper bounds)
    float* upper = nullptr;      // gmlvq: blocks x 8
    float* diff = nullptr;       // gmlvq: dim x 8, one block's x - w
    float* row_bound = nullptr;  // gmlvq: rank, each row's margin factor
    int blocks = 0, dim = 0, rank = 0, codes = 0;
    bool fma = false;
    int parts = 1, helpers = 0;  // a pass in parts pieces, on a relay of helpers
    float* part_min = nullptr;   // parts x 2: each piece's smallest of the two sides
    int* part_bad = nullptr;     // parts: a piece left the float range
};

// False, with nothing held, without AVX2 or memory; the caller then searches
// its other way.
bool rule_lanes_open(RuleLanes& lanes, float* const* book, const int* labels, int codes, int dim,
                     int rank);
void rule_lanes_close(RuleLanes& lanes);
// Code vector code moved to row.
void rule_lanes_set(RuleLanes& lanes, int code, const float* row);

// Shares each pass among up to parts pieces on a relay of team's threads
// where the codebook is large enough for that to pay; false (passes on the
// calling thread) otherwise. The pieces never change what a pass finds.
bool rule_lanes_share(RuleLanes& lanes, Workers* team);

// The code vectors whose extended distance from x (Euclidean, with lambda the
// relevance form, with omega the matrix form of the lanes' rank) may be the
// smallest of their side (label y or another label), in increasing index order,
// into list (room for every code); their count, or -1 when a value left the
// float range and the caller must search without the filter.
// relay: where rule_lanes_share said yes, the relay its pieces go to.
int rule_lanes_candidates(RuleLanes& lanes, const float* x, int y, const float* lambda,
                          const float* omega, int* list, Relay* relay = nullptr);

#endif
