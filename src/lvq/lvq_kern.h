// Group LVQ training: a group of same-class vectors is classified at once by
// its accumulated nearest-code distances.
#ifndef CBTRAIN_LVQ_LVQ_KERN_H
#define CBTRAIN_LVQ_LVQ_KERN_H

#include "base/threads.h"
#include "cbtrain/common.h"

namespace cbtrain {
struct FitHooks;
}

// The arguments of lvq_engine, and group, the vectors in a group; win is not
// used. The "No more same class vectors found!" warning goes to sink whatever
// verbose is. hooks (when given) hear every epoch: its steps count the
// group's vectors, its errors those whose nearest code (over all classes,
// before the step's moves, ties to the lower index) carries another label
// than their own.
void lvq_kern(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
              int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
              int epoch, int group, cbtrain::Random& random, int verbose = 0,
              const cbtrain::Sink& sink = cbtrain::Sink{}, Workers* team = nullptr,
              const cbtrain::FitHooks* hooks = nullptr);

// lvq_kern with the plain searches only (the reference of the fast searches).
void lvq_kern_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, int group, cbtrain::Random& random,
                    int verbose = 0, const cbtrain::Sink& sink = cbtrain::Sink{});
// The same, its epochs told to hooks.
void lvq_kern_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch, int group, cbtrain::Random& random,
                    int verbose, const cbtrain::Sink& sink, const cbtrain::FitHooks* hooks);

#endif
