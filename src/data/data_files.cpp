/*
 * Loads vector files and plain texts into memory, formats numbers and records as text, and sends
 * output through a buffer to its target. A DatFile parses a duplicate of its descriptor and keeps
 * the original open, so record_lines can go through the bytes again and turn a record index into a
 * line number when a message needs one. Output text is appended to a Writer's buffer; finish
 * flushes and syncs it, close flushes and closes the file, and the destructor drops a file still
 * open by then. File failures go to cb_fail with status 255.
 */
#include "data/data_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "base/threads.h"
#include "store/get_data.h"
#include "store/label_map.h"
#include "store/vec_num.h"

namespace cbdata {

std::string shown(const char* b, const char* e) {
    std::string s = escaped_label(std::string_view(b, static_cast<std::size_t>(e - b)));
    // The limit counts the escaped text: one of 61 characters keeps its first 57 and gains three
    // dots, 60 in all before the quotes.
    if (s.size() > 60)
        s = s.substr(0, 57) + "...";
    return "\"" + s + "\"";
}
std::string shown(const std::string& s) {
    return shown(s.data(), s.data() + s.size());
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Only the two pointers move, the text stays as it is. A range of nothing but blanks ends up
// empty, both pointers at the old end.
void trim(const char** b, const char** e) {
    while (*b < *e && is_space(**b))
        (*b)++;
    while (*e > *b && is_space((*e)[-1]))
        (*e)--;
}

// The flush is part of the check: fputs may only fill the stream's buffer, and a full disk then
// shows up no earlier than fflush.
void write_stdout(const char* text) {
    if (std::fputs(text, stdout) == EOF || std::fflush(stdout) != 0)
        cb_fail(255, "write standard output failed!\n");
}

bool whole_integer(const char* text, long long low, long long high, long long* out) {
    // strtoll would turn an empty text into 0 with end at the NUL, which the checks below would
    // accept.
    if (*text == '\0')
        return false;
    // strtoll clamps a number that is too large and tells so only through errno, which it never
    // resets; a stale value would refuse a good number. On failure *out keeps its old value, and
    // read_params relies on that for its -1.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *out = v;
    return true;
}

void append_float(std::string& out, float v) {
    char text[64];
    // to_chars writes no NUL, so the length comes from r.ptr. Values that are not finite get a
    // text too, such as "inf", which the messages about them use.
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.append(text, r.ptr);
}

std::string read_whole(const char* name, std::size_t slack) {
    const bool standard = std::strcmp(name, "-") == 0;
    // Standard input is read through a duplicate, so the fclose below leaves descriptor 0 itself
    // open.
    std::FILE* fp = standard ? fdopen(dup(0), "rb") : std::fopen(name, "rb");
    if (fp == nullptr)
        cb_fail(255, "open %s failed!\n", input_name(name));
    std::string text;
    struct stat st {};
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        text.reserve(static_cast<std::size_t>(st.st_size) + slack);
    // Read straight into the room the size promised, then on in pieces (a file
    // that grew, a pipe).
    text.resize(text.capacity() > slack ? text.capacity() - slack : 0);
    std::size_t have = 0;
    while (have < text.size()) {
        const std::size_t got = std::fread(&text[have], 1, text.size() - have, fp);
        if (got == 0)
            break;
        have += got;
    }
    // A file that ended sooner than its size promised leaves zeros from the resize at the end;
    // they are cut here before more is appended.
    text.resize(have);
    char piece[1 << 16];
    std::size_t got;
    // Testing ferror first keeps an error in the loop above from being followed by further reads.
    // A pipe arrives here with an empty text and is read entirely by this loop.
    while (!std::ferror(fp) && (got = std::fread(piece, 1, sizeof piece, fp)) > 0)
        text.append(piece, got);
    have = text.size();
    text.resize(have);
    const bool bad = std::ferror(fp) != 0;
    std::fclose(fp);
    if (bad)
        cb_fail(255, "open %s failed!\n", input_name(name));
    return text;
}

std::string read_all(int fd, const char* name) {
    std::string text;
    char piece[1 << 16];
    // pread takes its own offset and leaves the descriptor's position alone, so each call starts
    // at byte 0 again, wherever the parser sharing that position has stopped.
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, piece, sizeof piece, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            cb_fail(255, "open %s failed!\n", name);
        if (got == 0)
            return text;
        text.append(piece, static_cast<std::size_t>(got));
        at += got;
    }
}

DatFile::DatFile(const char* file, bool unlabelled, int threads) : name(input_name(file)) {
    fd = open_rereadable(file);
    // The stream owns this duplicate, so closing the stream does not close fd, which record_lines
    // needs as long as the object lives.
    const int own = dup(fd);
    std::FILE* fp = own >= 0 ? fdopen(own, "rb") : nullptr;
    if (fp == nullptr) {
        if (own >= 0)
            ::close(own);
        ::close(fd);
        cb_fail(255, "open %s failed!\n", name);
    }
    VectorStream vs;
    vs.fp = fp;
    vs.name = name;
    StreamCloser closer(vs);
    try {
        const int d = read_header(vs);
        Workers team(resolve_threads(threads));
        // The records are counted before any is stored, because the set is allocated for exactly n
        // rows of d numbers.
        const int n = VectorNum(vs, &team);
        set = cbtrain::VectorSet(n, d);
        if (unlabelled)
            get_unlabelled(vs, set.rows, set.count, set.dim);
        else
            set.max_label = get_data(vs, set.rows, set.labels, set.count, set.dim, &team);
    } catch (...) {
        ::close(fd);
        throw;
    }
    labelled = !unlabelled;
    dim = set.dim;
    count = set.count;
    rows = set.rows;
    labels = set.labels;
}

DatFile::~DatFile() {
    ::close(fd);
}

// Found by counting the lines that are not blank once more.
std::vector<long long> record_lines(const DatFile& f, const std::vector<int>& records) {
    std::vector<long long> lines;
    if (records.empty())
        return lines;
    const std::string text = read_all(f.fd, f.name);
    long long line = 0;
    long long record = -2;  // the first line that is not blank is the header
    std::size_t next = 0;
    for (std::size_t pos = 0; pos <= text.size() && next < records.size();) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        line++;
        if (!is_blank_line(text.data() + pos, text.data() + nl) && ++record >= 0) {
            // A repeated index gives its line again, one entry for each request. The indices must
            // ascend: one smaller than its predecessor would never match, and those after it would
            // get no line either.
            while (next < records.size() && records[next] == record) {
                lines.push_back(line);
                next++;
            }
        }
        pos = nl + 1;
    }
    return lines;
}

void require_finite(const DatFile& f) {
    for (int i = 0; i < f.count; i++)
        for (int k = 0; k < f.dim; k++)
            if (!std::isfinite(f.rows[i][k])) {
                const long long line = record_lines(f, {i})[0];
                std::string v;
                append_float(v, f.rows[i][k]);
                cb_fail(255, "ERROR: %s: line %lld: component %d is not a finite number (%s)\n",
                        f.name, line, k + 1, v.c_str());
            }
}

void append_record(std::string& out, const float* row, int dim, int label, bool labelled) {
    // Room for the longest forms ("-1.17549435e-38 "), then cut to what was used.
    const std::size_t at = out.size();
    // Each component has 24 bytes, and the last 16 hold a label of up to 11 characters and the
    // line end. For the row 1, 2.5 with label 3 that is 64 bytes, cut to the 8 of "1 2.5 3" and
    // its line end.
    out.resize(at + 24 * static_cast<std::size_t>(dim) + 16);
    char* p = &out[at];
    for (int k = 0; k < dim; k++) {
        p = std::to_chars(p, p + 24, row[k]).ptr;
        *p++ = ' ';
    }
    if (labelled)
        p = std::to_chars(p, p + 16, label).ptr;
    else
        p--;  // the blank after the last number
    *p++ = '\n';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_header(std::string& out, int dim) {
    out += std::to_string(dim);
    out += '\n';
}

Writer::Writer(const char* name) : name_(std::strcmp(name, "-") == 0 ? "standard output" : name) {
    if (!out_open(file_, std::strcmp(name, "-") == 0 ? "/dev/stdout" : name))
        cb_fail(255, "open %s failed!\n", name_.c_str());
    // The size is tested after an append, so the buffer may pass kPiece a little before it is
    // flushed; the extra 4096 bytes take up small overruns without a reallocation.
    buffer_.reserve(kPiece + 4096);
}

Writer::~Writer() {
    // Left open only when an error unwinds: drop the temporary file.
    if (file_.fp != nullptr) {
        file_.failed = true;
        out_close(file_);
    }
}

// The buffer is empty afterwards, so the flush in close has nothing more to write unless text was
// added in between.
void Writer::finish() {
    flush();
    if (!out_sync(file_))
        cb_fail(255, "write %s failed!\n", name_.c_str());
}

void Writer::close() {
    flush();
    if (!out_close(file_))
        cb_fail(255, "write %s failed!\n", name_.c_str());
}

void Writer::flush() {
    if (!buffer_.empty())
        out_write(file_, buffer_.data(), buffer_.size());
    buffer_.clear();
}

int worker_threads() {
    return resolve_threads(threads_from_environment());
}

}  // namespace cbdata
