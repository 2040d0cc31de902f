// Counting the records of an open vector file.
#ifndef CBTRAIN_STORE_VEC_NUM_H
#define CBTRAIN_STORE_VEC_NUM_H

#include <cstdio>
#include <vector>

class Workers;

// A stretch of whole lines of a regular file: where it starts, its record lines
// and its line feeds.
struct RecordStretch {
    long long begin = 0;
    long long records = 0;
    long long feeds = 0;
};

// An open vector file: the stream, its name for messages, and the number of the
// last line consumed (lines count from 1, blank ones included).
struct VectorStream {
    std::FILE* fp = nullptr;
    const char* name = "";
    long long line = 0;
    // Left by a count shared among threads: the file from offset stretches_at
    // to stretches_end (its size then) cut at line starts, so that a threaded
    // read can convert every stretch at once into the rows the counts give it.
    std::vector<RecordStretch> stretches;
    long long stretches_at = -1;
    long long stretches_end = 0;
};

// Closes the stream, if still open, when the scope ends (an error on the way
// included).
struct StreamCloser {
    VectorStream& vs;
    explicit StreamCloser(VectorStream& stream) : vs(stream) {}
    ~StreamCloser() {
        if (vs.fp != nullptr)
            std::fclose(vs.fp);
        vs.fp = nullptr;
    }
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;
};

// Whitespace within a line; a line feed ends the line.
inline bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Number of record lines (non-blank lines, a last one without a line end
// included) from the current position to the end; the position is restored.
// Reads through one fixed buffer and allocates nothing; with a team of several
// threads, a regular file of 1 MiB or more is read by all of them at once
// (stretches of their own), the same count, and the stretches are kept in vs.
int VectorNum(VectorStream& vs, Workers* team = nullptr);
// The same count byte by byte (the reference), and by searching for line ends.
int VectorNum_plain(VectorStream& vs);
int VectorNum_fast(VectorStream& vs);

// Throws "open %s failed!" with status 255: the file cannot be read or repositioned.
[[noreturn]] void read_failed(const VectorStream& vs);

#endif
