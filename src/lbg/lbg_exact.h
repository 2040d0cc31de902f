// A class's design with any number of code vectors, not only powers of two:
// the program's binary splitting up to the largest power of two not above the
// count, then one cell at a time.
#ifndef CBTRAIN_LBG_LBG_EXACT_H
#define CBTRAIN_LBG_LBG_EXACT_H

#include "base/threads.h"
#include "cbtrain/common.h"

// How many of the nvec rows of data are distinct (componentwise ==, so 0 and
// -0 are one point and a row holding a NaN is distinct from every row),
// counting no further than limit; the first row of each, in data order, goes
// to first (room for limit entries) when it is not null.
int distinct_rows(float* const* data, int nvec, int dim, int limit, int* first);

// Splits code vector i alone into rows i and n, exactly as Split_Codebook
// splits every row: row n gets the larger magnitude, row i the smaller.
void split_one(float** codebook, int i, int n, int dim);

// The cell to split next among the first n code vectors: the largest share of
// the distortion LBG_Codebook measures (the sum over a cell's members of the
// square of the reported squared distance, in extended precision, members in
// data order), ties to the lower index; cells are as winning_cell assigns the
// vectors to the codebook as it stands.
int cell_to_split(float** codebook, int n, float** data, int nvec, int dim, Workers* team);

// Rows 0 .. codes-1 of codebook from one class's nvec rows (codes at least 1):
// Split_Codebook up to R, the largest power of two not above codes, then,
// while fewer than codes, cell_to_split split by split_one and a Lloyd
// iteration on the count reached. With verbose every count reached prints the
// program's "Current code vector number" line. For codes a power of two this
// is Split_Codebook itself. part / parts: as LBG_Codebook reports progress.
void exact_codebook(float** codebook, float** data, int codes, int nvec, int dim, int verbose,
                    const cbtrain::Sink& sink, int part, int parts, Workers* team);

// The splits one at a time of exact_codebook from rows 0 .. from-1 (from a
// power of two, as Split_Codebook leaves them) up to codes.
void exact_continue(float** codebook, float** data, int from, int codes, int nvec, int dim,
                    int verbose, const cbtrain::Sink& sink, int part, int parts, Workers* team);

// The largest power of two not above codes (1 for codes of 1 or less).
int reached_count(int codes);

#endif
