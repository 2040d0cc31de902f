// What cbdata's commands share: its files (vector files read strictly, from a
// pipe too; outputs written atomically, "-" for standard input and output), the
// thread count, and how a text is shown in a message.
#ifndef CBTRAIN_DATA_DATA_FILES_H
#define CBTRAIN_DATA_DATA_FILES_H

#include <cstddef>
#include <string>
#include <vector>

#include "cbtrain/cbtrain.h"
#include "store/out_file.h"
#include "store/reread.h"

namespace cbdata {

// ---- text in messages ------------------------------------------------------------

// A field quoted in a message, escaped as the label map escapes, cut so a stray
// long cell does not flood the screen.
std::string shown(const char* b, const char* e);
std::string shown(const std::string& s);

bool is_space(char c);
// [*b, *e) without the blanks around it.
void trim(const char** b, const char** e);

// A decimal integer filling the whole text, within [low, high].
bool whole_integer(const char* text, long long low, long long high, long long* out);

// The shortest text that reads back as the same float.
void append_float(std::string& out, float v);

// ---- inputs ----------------------------------------------------------------------

// input_name and open_rereadable: store/reread.h.

// The bytes behind a descriptor of open_rereadable, from the start.
std::string read_all(int fd, const char* name);

// A whole input ("-" too), read through the stream; capacity for slack more
// bytes after it.
std::string read_whole(const char* name, std::size_t slack = 0);

// A vector file read with the program's own strict reader: records of dim
// numbers and a label, or (unlabelled) of dim numbers only, whose labels are
// then 0.
struct DatFile {
    const char* name;  // as messages name it
    cbtrain::VectorSet set;
    int fd = -1;  // its bytes, for the lines of a message
    int dim = 0;
    int count = 0;
    float** rows = nullptr;
    int* labels = nullptr;
    bool labelled = true;

    // Read on threads threads (0: the usable cores).
    DatFile(const char* file, bool unlabelled, int threads);
    ~DatFile();
    DatFile(const DatFile&) = delete;
    DatFile& operator=(const DatFile&) = delete;
};

// The line numbers of the records with the given indices (ascending).
std::vector<long long> record_lines(const DatFile& f, const std::vector<int>& records);

// A data file must hold finite numbers to be scaled: the first that is not is
// named with its line.
void require_finite(const DatFile& f);

// ---- outputs ---------------------------------------------------------------------

// A record: the components as their shortest text, then the label unless
// labelled is false.
void append_record(std::string& out, const float* row, int dim, int label, bool labelled = true);
void append_header(std::string& out, int dim);

// Output through the atomic writer, in large pieces; "-" is standard output
// (written as it comes, not atomically).
class Writer {
  public:
    explicit Writer(const char* name);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::string& buffer() { return buffer_; }
    void flush_if_full() {
        if (buffer_.size() >= kPiece)
            flush();
    }
    // Everything written and made durable, the target not yet replaced: once
    // every output of a run is finished, only close's renames are left to fail.
    void finish();
    void close();

  private:
    static constexpr std::size_t kPiece = 1 << 20;
    void flush();
    std::string name_;  // as messages name it
    OutFile file_;
    std::string buffer_;
};

// The text on standard output, flushed; "write standard output failed!" (255).
void write_stdout(const char* text);

// One rule for the thread count, cbtrain's: CBTRAIN_THREADS when set (a
// positive integer; 1: none beside the main thread), else the usable cores;
// any other value is an error (status 1).
int worker_threads();

}  // namespace cbdata

#endif
