// Windowed LVQ training of a complete labelled codebook.
#ifndef CBTRAIN_LVQ_LVQ_ENGI_H
#define CBTRAIN_LVQ_LVQ_ENGI_H

#include "base/threads.h"
#include "cbtrain/common.h"
#include "search/distance.h"

namespace cbtrain {
struct FitHooks;
}

// Draws the training vectors from random; with verbose, each epoch's line goes
// to sink. hooks (when given) hear every epoch: its steps whose nearest code
// carries another label than the drawn vector's, and the mean G of its steps.
void lvq_engine(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
                int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
                int epoch, cbtrain::Random& random, int verbose = 0,
                const cbtrain::Sink& sink = cbtrain::Sink{}, Workers* team = nullptr,
                const cbtrain::FitHooks* hooks = nullptr);

// lvq_engine with the plain searches only: the reference the fast searches are
// tested against. lvq_engine itself uses them too when built with CBTRAIN_PLAIN.
void lvq_engine_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                      const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                      float epsilon, float win, int epoch, cbtrain::Random& random, int verbose = 0,
                      const cbtrain::Sink& sink = cbtrain::Sink{});
// The same, its epochs told to hooks.
void lvq_engine_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                      const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                      float epsilon, float win, int epoch, cbtrain::Random& random, int verbose,
                      const cbtrain::Sink& sink, const cbtrain::FitHooks* hooks);

// One code vector's update, c[k] = float(c[k] + (x[k] - c[k]) G) for how 0,
// float(c[k] - (x[k] - c[k]) G) for 1, float(c[k] + ((x[k] - c[k]) G) epsilon)
// for 2, in extended precision; fast takes the trainer's fast path, the same
// floats.
void lvq_move(float* c, const float* x, int dimension, extended G, float epsilon, int how,
              bool fast);

#endif
