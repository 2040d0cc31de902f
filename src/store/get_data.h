// Reading vector files: the header, the records, and the variant layout with
// further numbers per record.
#ifndef CBTRAIN_STORE_GET_DATA_H
#define CBTRAIN_STORE_GET_DATA_H

#include <cstddef>

#include "base/threads.h"
#include "store/vec_num.h"

// Opens a vector file for reading; "open %s failed!" and status 255 when it
// cannot be opened.
VectorStream open_vector_file(const char* name);

// Reads the first non-blank line as the dimension. On a missing or malformed
// header prints the line and ends with status 255. Leaves the stream at the start
// of the line after the header.
int read_header(VectorStream& vs);

// Converts count records of d numbers and a label into matrix and labels, closes
// the stream and returns the largest label (-1 when none is above -1). A
// malformed record line ends the program with status 255.
// With team, the conversion is shared among its threads; the results and the
// messages are the same.
int get_data(VectorStream& vs, float** matrix, int* labels, int count, int d,
             Workers* team = nullptr);

// As get_data, for records of d numbers without a label. A malformed line throws
// Error(255) naming the file and line; returns count.
int get_unlabelled(VectorStream& vs, float** matrix, int count, int d);

// As get_data, for records carrying d + 1 further numbers after the label, which
// go into extra.
int load_GMM(VectorStream& vs, float** matrix, float** extra, int* labels, int count, int d,
             Workers* team = nullptr);

// Token conversions, on the characters [b, e) of one whitespace-free token.
// Each returns false unless the whole token is consumed.
// Reference: C's strtof on a terminated copy.
bool parse_float_ref(const char* b, const char* e, float* out);
// Same results as parse_float_ref; plain decimal tokens take a faster route.
bool parse_float(const char* b, const char* e, float* out);
// Optional sign and decimal digits within the signed 32-bit range.
bool parse_label(const char* b, const char* e, int* out);

// One record line [b, e): d numbers then a label, separated by whitespace, with
// an optional further block of nextra numbers after the label.
bool parse_record(const char* b, const char* e, int d, float* row, int* label, long long nextra = 0,
                  float* extra = nullptr);
// The reference: token by token, every number through parse_float_ref.
// parse_record takes it when built with CBTRAIN_PLAIN; otherwise a faster split
// into tokens and parse_float, with the same results.
bool parse_record_plain(const char* b, const char* e, int d, float* row, int* label,
                        long long nextra = 0, float* extra = nullptr);

// True when [b, e) holds only whitespace.
bool is_blank_line(const char* b, const char* e);

#endif
