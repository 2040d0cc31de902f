// Inputs the companions read twice (the strict reader counts the records
// before it converts them): a regular file is read in place, anything else
// (standard input, a pipe, a FIFO, a terminal) is first copied whole into an
// anonymous file in memory.
#ifndef CBTRAIN_STORE_REREAD_H
#define CBTRAIN_STORE_REREAD_H

#include <string>

#include "store/vec_num.h"

// How messages name an input: "-" is standard input.
const char* input_name(const char* name);

// A descriptor open on the input's bytes from its start that can be read and
// positioned again; "-" is standard input. "open NAME failed!" (status 255)
// when it cannot be opened or copied, a directory included.
int open_rereadable(const char* name);

// The whole of a small input (a map, a names file, a metric) as text, read
// through the stream so that pipes and FIFOs do too; "open NAME failed!"
// (status 255) when it cannot be opened or read.
std::string read_whole_file(const char* name);

// open_rereadable's bytes as a vector stream named input_name(name).
VectorStream open_vector_input(const char* name);

#endif
