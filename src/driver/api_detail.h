// The reader behind cbtrain::read_vectors, with the points where the program
// checks and allocates between the header, the count and the records.
#ifndef CBTRAIN_DRIVER_API_DETAIL_H
#define CBTRAIN_DRIVER_API_DETAIL_H

#include <functional>

#include "cbtrain/cbtrain.h"

struct ReadHooks {
    std::function<void(int dim)> after_header;             // before the records are counted
    std::function<void(int dim, int count)> before_alloc;  // before the set is allocated
};

// Opens path, reads the header, counts the records, allocates count x dim as
// rows_name / labels_name and reads the records; the stream is closed however
// it ends.
// threads: as read_vectors takes it (1 here unless given).
cbtrain::VectorSet read_vectors_hooked(const char* path, const char* rows_name,
                                       const char* labels_name, const ReadHooks& hooks,
                                       int threads = 1);

// The largest label of the first count labels, -1 when none is above -1 (as the
// reader reports it).
int largest_label(const int* labels, int count);

// refine and train with hooks told of every epoch of window and group (see
// lvq_engine and lvq_kern); null: exactly refine and train.
void refine_heard(cbtrain::VectorSet& codebook, const cbtrain::VectorView& data,
                  const cbtrain::Settings& settings, cbtrain::Random& random,
                  const cbtrain::Sink& sink, const cbtrain::FitHooks* hooks);
cbtrain::VectorSet train_heard(const cbtrain::VectorView& data, const cbtrain::Settings& settings,
                               cbtrain::Random& random, const cbtrain::Sink& sink,
                               const cbtrain::VectorSet* start, const cbtrain::FitHooks* hooks);

#endif
