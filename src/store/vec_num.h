// Counting the records of an open vector file.
#ifndef CBTRAIN_STORE_VEC_NUM_H
#define CBTRAIN_STORE_VEC_NUM_H

#include <cstdio>

// An open vector file: the stream, its name for messages, and the number of the
// last line consumed (lines count from 1, blank ones included).
struct VectorStream {
    std::FILE* fp = nullptr;
    const char* name = "";
    long long line = 0;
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
// Reads through one fixed buffer and allocates nothing.
int VectorNum(VectorStream& vs);
// The same count byte by byte (the reference), and by searching for line ends.
int VectorNum_plain(VectorStream& vs);
int VectorNum_fast(VectorStream& vs);

// Throws "open %s failed!" with status 255: the file cannot be read or repositioned.
[[noreturn]] void read_failed(const VectorStream& vs);

#endif
