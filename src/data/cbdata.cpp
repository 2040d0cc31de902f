#include "data/cbdata.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/threads.h"
#include "driver/progress.h"
#include "store/allo_arr.h"
#include "store/file_clash.h"
#include "store/get_data.h"
#include "store/out_file.h"

namespace {

// ---- command line ----------------------------------------------------------------

[[noreturn]] void bad_usage(const char* command, const std::string& message) {
    const std::string name = std::string("cbdata") + (*command ? " " : "") + command;
    cb_fail(1, "%s: %s\nTry '%s --help' for more information.\n", name.c_str(), message.c_str(),
            name.c_str());
}

// getopt_long over a command's arguments (argv[0] is the command); the options
// it returns, or a usage error for an unknown option or a missing argument.
int next_option(const char* command, int argc, char** argv, const char* shorts,
                const option* longs) {
    opterr = 0;
    const int c = getopt_long(argc, argv, shorts, longs, nullptr);
    if (c == '?' || c == ':') {
        const std::string word = argv[optind - 1];
        if (optopt != 0 && word.rfind("--", 0) != 0) {
            const char* p = std::strchr(shorts, optopt);
            if (p != nullptr && p[1] == ':')
                bad_usage(command, std::string("option '-") + static_cast<char>(optopt) +
                                       "' needs an argument");
            bad_usage(command, std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        }
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        // glibc leaves the option's value in optopt when its argument is wrong.
        if (optopt != 0 && name.rfind("--", 0) == 0)
            bad_usage(command,
                      "option '" + name + "' " +
                          (eq != std::string::npos ? "takes no argument" : "needs an argument"));
        bad_usage(command, "unknown option '" + name + "'");
    }
    return c;
}

void write_stdout(const char* text) {
    if (std::fputs(text, stdout) == EOF || std::fflush(stdout) != 0)
        cb_fail(255, "write standard output failed!\n");
}

// A decimal integer filling the whole text.
bool whole_integer(const char* text, long long low, long long high, long long* out) {
    if (*text == '\0')
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *out = v;
    return true;
}

// ---- text helpers ----------------------------------------------------------------

// A label or field as it is written in the map and in messages: backslash, tab,
// line feed and carriage return as \\ \t \n \r.
std::string escaped(const char* b, const char* e) {
    std::string s;
    for (const char* p = b; p < e; p++) {
        switch (*p) {
            case '\\':
                s += "\\\\";
                break;
            case '\t':
                s += "\\t";
                break;
            case '\n':
                s += "\\n";
                break;
            case '\r':
                s += "\\r";
                break;
            default:
                s += *p;
        }
    }
    return s;
}
std::string escaped(const std::string& s) {
    return escaped(s.data(), s.data() + s.size());
}

// A field quoted in a message, cut so a stray long cell does not flood the screen.
std::string shown(const char* b, const char* e) {
    std::string s = escaped(b, e);
    if (s.size() > 60)
        s = s.substr(0, 57) + "...";
    return "\"" + s + "\"";
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void trim(const char** b, const char** e) {
    while (*b < *e && is_space(**b))
        (*b)++;
    while (*e > *b && is_space((*e)[-1]))
        (*e)--;
}

// The whole file; capacity for slack more bytes after it.
std::string read_whole(const char* name, std::size_t slack = 0) {
    std::FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr)
        cb_fail(255, "open %s failed!\n", name);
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
    text.resize(have);
    char piece[1 << 16];
    std::size_t got;
    while (!std::ferror(fp) && (got = std::fread(piece, 1, sizeof piece, fp)) > 0)
        text.append(piece, got);
    have = text.size();
    text.resize(have);
    const bool bad = std::ferror(fp) != 0;
    std::fclose(fp);
    if (bad)
        cb_fail(255, "open %s failed!\n", name);
    return text;
}

// A whole input file in memory with slack bytes of zeros after it, changeable
// in place: a private mapping of a regular file (no copy, and pages change only
// where they are written), else a copy read from the stream.
class InputText {
  public:
    InputText(const char* name, std::size_t slack) {
        const int fd = open(name, O_RDONLY);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            size_ = static_cast<std::size_t>(st.st_size);
            length_ = size_ + slack;
            void* room =
                mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (room != MAP_FAILED) {
                void* file = mmap(room, size_, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0);
                if (file != MAP_FAILED) {
                    map_ = static_cast<char*>(room);
                    close(fd);
                    return;
                }
                munmap(room, length_);
            }
        }
        if (fd >= 0)
            close(fd);
        copy_ = read_whole(name, slack);
        size_ = copy_.size();
        copy_.resize(size_ + slack);
    }
    ~InputText() {
        if (map_ != nullptr)
            munmap(map_, length_);
    }
    InputText(const InputText&) = delete;
    InputText& operator=(const InputText&) = delete;
    char* data() { return map_ != nullptr ? map_ : &copy_[0]; }
    std::size_t size() const { return size_; }

  private:
    char* map_ = nullptr;
    std::size_t size_ = 0;
    std::size_t length_ = 0;
    std::string copy_;
};

// The shortest text that reads back as the same float.
void append_float(std::string& out, float v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.append(text, r.ptr);
}

// Output through the atomic writer, in large pieces.
class Writer {
  public:
    explicit Writer(const char* name) : name_(name) {
        if (!out_open(file_, name))
            cb_fail(255, "open %s failed!\n", name);
        buffer_.reserve(kPiece + 4096);
    }
    ~Writer() {
        // Left open only when an error unwinds: drop the temporary file.
        if (file_.fp != nullptr) {
            file_.failed = true;
            out_close(file_);
        }
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::string& buffer() { return buffer_; }
    void flush_if_full() {
        if (buffer_.size() >= kPiece)
            flush();
    }
    void close() {
        flush();
        if (!out_close(file_))
            cb_fail(255, "write %s failed!\n", name_);
    }

  private:
    static constexpr std::size_t kPiece = 1 << 20;
    void flush() {
        if (!buffer_.empty())
            out_write(file_, buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    const char* name_;
    OutFile file_;
    std::string buffer_;
};

// ---- vector files ----------------------------------------------------------------

// How messages name an input: "-" is standard input.
const char* input_name(const char* name) {
    return std::strcmp(name, "-") == 0 ? "standard input" : name;
}

// A descriptor open on the input's bytes from its start, one that can be read
// again: a regular file itself, anything else (standard input, a pipe, a FIFO)
// first copied whole into an anonymous file in memory, since the strict reader
// counts the records before it converts them and messages may need a line again.
int open_rereadable(const char* name) {
    const bool standard = std::strcmp(name, "-") == 0;
    const int fd = standard ? dup(0) : open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        cb_fail(255, "open %s failed!\n", input_name(name));
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !standard)
        return fd;
    const int copy = memfd_create("cbdata-input", MFD_CLOEXEC);
    bool ok = copy >= 0 && !S_ISDIR(st.st_mode);
    std::vector<char> piece(1 << 16);
    while (ok) {
        const ssize_t got = read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t put = 0; ok && put < got;) {
            const ssize_t n = write(copy, piece.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            put += n > 0 ? n : 0;
        }
    }
    close(fd);
    if (!ok || lseek(copy, 0, SEEK_SET) != 0) {
        if (copy >= 0)
            close(copy);
        cb_fail(255, "open %s failed!\n", input_name(name));
    }
    return copy;
}

// The bytes behind a rereadable descriptor, from the start.
std::string read_all(int fd, const char* name) {
    std::string text;
    char piece[1 << 16];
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

// A vector file read with the program's own strict reader: records of dim
// numbers and a label, or only the numbers (unlabelled; labels are then 0).
struct DatFile {
    const char* name;  // as messages name it
    cbtrain::VectorSet set;
    int fd = -1;  // the bytes read, for the lines of a message
    int dim = 0;
    int count = 0;
    float** rows = nullptr;
    int* labels = nullptr;
    bool labelled = true;

    // Read on threads threads (0: the usable cores).
    DatFile(const char* file, bool unlabelled, int threads) : name(input_name(file)) {
        fd = open_rereadable(file);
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
    ~DatFile() { ::close(fd); }
    DatFile(const DatFile&) = delete;
    DatFile& operator=(const DatFile&) = delete;
};

// The line numbers of the records with the given indices (ascending), found by
// counting the lines that are not blank once more.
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
            while (next < records.size() && records[next] == record) {
                lines.push_back(line);
                next++;
            }
        }
        pos = nl + 1;
    }
    return lines;
}

// A data file must hold finite numbers to be scaled: the first that is not is
// named with its line.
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

void append_record(std::string& out, const float* row, int dim, int label) {
    // Room for the longest forms ("-1.17549435e-38 "), then cut to what was used.
    const std::size_t at = out.size();
    out.resize(at + 24 * static_cast<std::size_t>(dim) + 16);
    char* p = &out[at];
    for (int k = 0; k < dim; k++) {
        p = std::to_chars(p, p + 24, row[k]).ptr;
        *p++ = ' ';
    }
    p = std::to_chars(p, p + 16, label).ptr;
    *p++ = '\n';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_header(std::string& out, int dim) {
    out += std::to_string(dim);
    out += '\n';
}

// ---- threads ---------------------------------------------------------------------

// One rule for the thread count, cbtrain's: CBTRAIN_THREADS when set (a
// positive integer; 1: none beside the main thread), else the usable cores.
int worker_threads() {
    return resolve_threads(threads_from_environment());
}

// ---- the label map ---------------------------------------------------------------

struct LabelMap {
    std::vector<int> classes;
    std::vector<std::string> labels;
};

// Reads a map written by csv: "<class>\t<label>\n" a line, classes ascending,
// the label escaped. Anything else is an error naming the line.
LabelMap read_map(const char* name, const std::string& text) {
    LabelMap map;
    std::unordered_map<std::string, long long> seen;
    long long line = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        const bool ended = nl != std::string::npos;
        if (!ended)
            nl = text.size();
        line++;
        const char* b = text.data() + pos;
        const char* e = text.data() + nl;
        pos = nl + 1;
        const char* tab = static_cast<const char*>(std::memchr(b, '\t', e - b));
        int cls = 0;
        if (tab == nullptr || !parse_label(b, tab, &cls) || *b == '+' || *b == '-' || cls < 1)
            cb_fail(
                255,
                "ERROR: %s: line %lld: expected a class number of 1 or more, a tab and a label\n",
                name, line);
        if (!map.classes.empty() && cls <= map.classes.back())
            cb_fail(255, "ERROR: %s: line %lld: class %d does not follow class %d\n", name, line,
                    cls, map.classes.back());
        std::string label;
        for (const char* p = tab + 1; p < e; p++) {
            if (*p == '\\') {
                const char c = p + 1 < e ? p[1] : '\0';
                const char* plain = std::strchr("\\tnr", c);
                if (c == '\0' || plain == nullptr)
                    cb_fail(255,
                            "ERROR: %s: line %lld: a backslash must start \\\\, \\t, \\n or \\r\n",
                            name, line);
                label += "\\\t\n\r"[plain - "\\tnr"];
                p++;
            } else if (*p == '\0') {
                cb_fail(255, "ERROR: %s: line %lld: a NUL byte in the label\n", name, line);
            } else if (*p == '\t' || *p == '\r') {
                cb_fail(255, "ERROR: %s: line %lld: a raw %s in the label (write it as %s)\n", name,
                        line, *p == '\t' ? "tab" : "carriage return", *p == '\t' ? "\\t" : "\\r");
            } else {
                label += *p;
            }
        }
        if (label.empty())
            cb_fail(255, "ERROR: %s: line %lld: an empty label\n", name, line);
        const auto known = seen.emplace(label, line);
        if (!known.second)
            cb_fail(255, "ERROR: %s: line %lld: label %s is already on line %lld\n", name, line,
                    shown(label.data(), label.data() + label.size()).c_str(), known.first->second);
        map.classes.push_back(cls);
        map.labels.push_back(label);
    }
    if (map.classes.empty())
        cb_fail(255, "ERROR: %s: no classes in the map\n", name);
    return map;
}

void write_map(const char* name, const LabelMap& map) {
    Writer w(name);
    for (std::size_t i = 0; i < map.classes.size(); i++) {
        w.buffer() += std::to_string(map.classes[i]);
        w.buffer() += '\t';
        w.buffer() += escaped(map.labels[i]);
        w.buffer() += '\n';
        w.flush_if_full();
    }
    w.close();
}

// Labels that are all integers sort by value (text breaks a tie: "1" and "01"
// stay two labels), any others byte by byte.
bool integer_text(const std::string& s, long long* v) {
    std::size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
    if (i == s.size() || s.size() - i > 18)
        return false;
    for (std::size_t j = i; j < s.size(); j++)
        if (s[j] < '0' || s[j] > '9')
            return false;
    *v = std::strtoll(s.c_str(), nullptr, 10);
    return true;
}

std::vector<int> sorted_label_order(const std::vector<std::string>& labels) {
    std::vector<int> order(labels.size());
    for (std::size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<int>(i);
    std::vector<long long> value(labels.size());
    bool integers = true;
    for (std::size_t i = 0; i < labels.size() && integers; i++)
        integers = integer_text(labels[i], &value[i]);
    if (integers)
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return value[a] != value[b] ? value[a] < value[b] : labels[a] < labels[b];
        });
    else
        std::sort(order.begin(), order.end(), [&](int a, int b) { return labels[a] < labels[b]; });
    return order;
}

// ---- CSV -------------------------------------------------------------------------

struct Field {
    const char* b;
    const char* e;
    long long line;  // where the field starts
    bool quoted;
};

// Records of RFC 4180 text: quoted fields may hold the delimiter, doubled quotes
// and line ends; blanks around a field are dropped (inside quotes everything is
// kept); a line end is LF or CRLF. Quoted fields are unescaped in place, so the
// buffer is changed unless only counting (unescape false).
class CsvReader {
  public:
    CsvReader(const char* name, char* b, char* e, char delim, bool unescape, long long line = 1)
        : name_(name), p_(b), end_(e), delim_(delim), unescape_(unescape), line_(line) {}

    // The next record that is not blank; false at the end of the text.
    bool next(std::vector<Field>& fields) {
        for (;;) {
            if (p_ >= end_)
                return false;
            fields.clear();
            read_record(fields);
            if (fields.size() > 1 || fields[0].quoted || fields[0].b != fields[0].e)
                return true;
        }
    }
    long long line() const { return line_; }
    // Where the last record starts, and whether it was a line without quotes
    // (then still unchanged in the buffer).
    char* record_start() const { return record_start_; }
    bool plain() const { return plain_; }
    std::size_t offset(const char* start) const { return static_cast<std::size_t>(p_ - start); }

  private:
    bool blank(char c) const { return (c == ' ' || c == '\t' || c == '\r') && c != delim_; }

  public:
    // A line without quotes, the common case: its delimiters found 16 bytes at a
    // time, each field handed to use(b, e) without the blanks around it. False
    // (nothing consumed) when the line holds a quote.
    template <typename Use>
    bool each_plain_field(Use&& use) {
        char* nl = static_cast<char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
        char* e = nl != nullptr ? nl : end_;
        if (std::memchr(p_, '"', static_cast<std::size_t>(e - p_)) != nullptr)
            return false;
        auto field = [&](char* fb, char* fe) {
            while (fb < fe && blank(*fb))
                fb++;
            while (fe > fb && blank(fe[-1]))
                fe--;
            use(fb, fe);
        };
        char* start = p_;
        char* q = p_;
        const __m128i d = _mm_set1_epi8(delim_);
        for (; e - q >= 16; q += 16) {
            unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), d)));
            while (bits != 0) {
                const int i = __builtin_ctz(bits);
                bits &= bits - 1;
                field(start, q + i);
                start = q + i + 1;
            }
        }
        for (; q < e; q++)
            if (*q == delim_) {
                field(start, q);
                start = q + 1;
            }
        field(start, e);
        p_ = nl != nullptr ? nl + 1 : end_;
        line_ += nl != nullptr;
        return true;
    }

  private:
    void read_record(std::vector<Field>& fields) {
        record_start_ = p_;
        plain_ = each_plain_field([&](char* fb, char* fe) {
            fields.push_back(Field{fb, fe, line_, false});
        });
        if (plain_)
            return;
        for (;;) {
            while (p_ < end_ && blank(*p_))
                p_++;
            Field f{p_, p_, line_, false};
            if (p_ < end_ && *p_ == '"') {
                f.quoted = true;
                char* w = p_;
                char* q = p_ + 1;
                f.b = w;
                for (;;) {
                    if (q >= end_)
                        cb_fail(
                            255,
                            "ERROR: %s: line %lld, column %zu: the quoted field is not closed\n",
                            name_, f.line, fields.size() + 1);
                    const char c = *q;
                    if (c == '"') {
                        if (q + 1 < end_ && q[1] == '"') {
                            if (unescape_)
                                *w = '"';
                            w++;
                            q += 2;
                            continue;
                        }
                        q++;
                        break;
                    }
                    if (c == '\n')
                        line_++;
                    if (unescape_)
                        *w = c;
                    w++;
                    q++;
                }
                f.e = w;
                p_ = q;
                while (p_ < end_ && blank(*p_))
                    p_++;
                if (p_ < end_ && *p_ != delim_ && *p_ != '\n')
                    cb_fail(255, "ERROR: %s: line %lld, column %zu: text after the closing quote\n",
                            name_, line_, fields.size() + 1);
            } else {
                while (p_ < end_ && *p_ != delim_ && *p_ != '\n')
                    p_++;
                f.e = p_;
                while (f.e > f.b && blank(f.e[-1]))
                    f.e--;
            }
            fields.push_back(f);
            if (p_ < end_ && *p_ == delim_) {
                p_++;
                continue;
            }
            if (p_ < end_) {  // the line feed
                p_++;
                line_++;
            }
            return;
        }
    }

    const char* name_;
    char* p_;
    char* end_;
    char delim_;
    bool unescape_;
    long long line_;
    char* record_start_ = nullptr;
    bool plain_ = false;
};

// A field that is a number as the program's reader reads it (blanks around it
// aside): the token and its value.
bool numeric_field(const Field& f, const char** b, const char** e, float* v) {
    *b = f.b;
    *e = f.e;
    trim(b, e);
    return *b < *e && parse_float(*b, *e, v);
}

// A plain decimal, [+-]digits[.digits] (a digit somewhere) of at most 30
// characters: strtof takes all of it and its value is finite, so the program's
// reader accepts it as it stands, no conversion needed.
bool plain_finite(const char* b, const char* e) {
    const char* p = b < e && (*b == '+' || *b == '-') ? b + 1 : b;
    const long n = e - p;
    if (n <= 0 || n > 30)
        return false;
    if (n <= 16) {
        // 16 bytes can be read here: the buffer has slack after its end.
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i t = _mm_sub_epi8(c, _mm_set1_epi8('0'));
        const unsigned digits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t)));
        const unsigned points =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('.'))));
        const unsigned keep = (1u << n) - 1;
        const unsigned point = points & keep;
        return ((digits | points) & keep) == keep && (digits & keep) != 0 &&
               (point & (point - 1)) == 0;
    }
    bool digit = false;
    bool point = false;
    for (; p < e; p++) {
        if (static_cast<unsigned>(*p - '0') < 10)
            digit = true;
        else if (*p == '.' && !point)
            point = true;
        else
            return false;
    }
    return digit;
}

// Copies n bytes 16 at a time; to and from have 16 bytes of slack after them.
inline void copy_token(char* to, const char* from, long n) {
    for (long i = 0; i < n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
}

// The delimiter among , ; and tab that splits the first records into the same
// number of fields, the most fields winning; the first of the candidates on a tie.
char detect_delimiter(const char* name, char* b, char* e) {
    const char candidates[] = {',', ';', '\t'};
    char best = 0;
    std::size_t best_fields = 1;
    bool best_consistent = false;
    std::vector<Field> fields;
    for (char d : candidates) {
        CsvReader reader(name, b, e, d, false);
        std::size_t first = 0;
        bool consistent = true;
        try {
            for (int r = 0; r < 20 && reader.next(fields); r++) {
                if (r == 0)
                    first = fields.size();
                else if (fields.size() != first)
                    consistent = false;
            }
        } catch (const cbtrain::Error&) {
            consistent = false;
        }
        if (first < 2)
            continue;
        if ((consistent && !best_consistent) ||
            (consistent == best_consistent && first > best_fields)) {
            best = d;
            best_fields = first;
            best_consistent = consistent;
        }
    }
    if (best == 0)
        cb_fail(255,
                "ERROR: %s: line 1: no delimiter (comma, semicolon or tab) splits the rows; "
                "give one with -d\n",
                name);
    return best;
}

constexpr std::size_t kSlack = 64;

// A NUL byte is no part of a label or a number, and would cut them short
// wherever they are read as C strings: the first one is named by its line and
// the column of the field holding it.
void refuse_nul(const char* name, char* b, char* e, char delim) {
    const char* nul =
        static_cast<const char*>(std::memchr(b, '\0', static_cast<std::size_t>(e - b)));
    if (nul == nullptr)
        return;
    const long long line = 1 + std::count(static_cast<const char*>(b), nul, '\n');
    std::size_t column = 1;
    CsvReader reader(name, b, e, delim, false);
    std::vector<Field> fields;
    try {
        while (reader.next(fields)) {
            if (reader.offset(b) <= static_cast<std::size_t>(nul - b))
                continue;
            column = 0;
            for (const Field& f : fields)
                column += f.b <= nul;
            column = column == 0 ? 1 : column;
            break;
        }
    } catch (const cbtrain::Error&) {
        // An unclosed quote after it: the line is enough.
    }
    cb_fail(255, "ERROR: %s: line %lld, column %zu: a NUL byte in the field\n", name, line, column);
}

// A record's numbers as their own text, one blank after each (the reader then
// gets exactly the floats they were checked to be); never more than the record
// took. out has room for that and 16 bytes of slack.
char* put_numbers(const std::vector<Field>& fields, std::size_t label_col, char* out) {
    for (std::size_t c = 0; c < fields.size(); c++) {
        if (c == label_col)
            continue;
        const char* tb = fields[c].b;
        const char* te = fields[c].e;
        trim(&tb, &te);  // as it was checked
        copy_token(out, tb, te - tb);
        out += te - tb;
        *out++ = ' ';
    }
    return out;
}

// The labels of a file (or of a piece of it) in order of first appearance.
struct LabelTable {
    std::vector<std::string> text;
    std::vector<long long> line;  // where each is first seen
    std::unordered_map<std::string, int> id;
    std::string last;
    int last_id = -1;

    int add(const char* b, const char* e, long long at) {
        // Runs of one label are common: no lookup for them.
        if (last_id >= 0 && static_cast<std::size_t>(e - b) == last.size() &&
            std::memcmp(b, last.data(), last.size()) == 0)
            return last_id;
        last.assign(b, e);
        const auto ins = id.emplace(last, static_cast<int>(text.size()));
        if (ins.second) {
            text.push_back(last);
            line.push_back(at);
        }
        return last_id = ins.first->second;
    }
};

struct CsvShape {
    const char* name;
    std::size_t columns;
    std::size_t label_col;
    long long first_line;
};

// Checks one record (its field count, its label, every number) and returns its
// label's id in labels.
int check_record(const CsvShape& shape, const std::vector<Field>& fields, LabelTable& labels) {
    const char* in = shape.name;
    if (fields.size() != shape.columns)
        cb_fail(255, "ERROR: %s: line %lld: %zu fields, but line %lld has %zu\n", in,
                fields[0].line, fields.size(), shape.first_line, shape.columns);
    const Field& lf = fields[shape.label_col];
    if (lf.b == lf.e)
        cb_fail(255, "ERROR: %s: line %lld, column %zu: missing label\n", in, lf.line,
                shape.label_col + 1);
    const int id = labels.add(lf.b, lf.e, lf.line);
    for (std::size_t c = 0; c < shape.columns; c++) {
        if (c == shape.label_col)
            continue;
        const Field& f = fields[c];
        const char* tb = f.b;
        const char* te = f.e;
        if (f.quoted)
            trim(&tb, &te);
        if (plain_finite(tb, te))
            continue;
        float v;
        if (!numeric_field(f, &tb, &te, &v)) {
            if (tb == te)
                cb_fail(255, "ERROR: %s: line %lld, column %zu: missing value\n", in, f.line,
                        c + 1);
            cb_fail(255, "ERROR: %s: line %lld, column %zu: not a number: %s\n", in, f.line, c + 1,
                    shown(tb, te).c_str());
        }
        if (!std::isfinite(v))
            cb_fail(255, "ERROR: %s: line %lld, column %zu: not a finite number: %s\n", in, f.line,
                    c + 1, shown(tb, te).c_str());
    }
    return id;
}

// The numbers of a line without quotes that was checked, split again where it
// stands, one blank after each, appended to out.
void put_plain_line(char* start, char* end, char delim, std::size_t label_col,
                    std::vector<char>& scratch, std::string& out) {
    CsvReader again("", start, end, delim, false);
    const char* nl =
        static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
    const std::size_t length = static_cast<std::size_t>((nl != nullptr ? nl : end) - start);
    if (scratch.size() < length + kSlack)
        scratch.resize(length + kSlack);
    char* to = scratch.data();
    std::size_t c = 0;
    again.each_plain_field([&](const char* tb, const char* te) {
        if (c++ == label_col)
            return;
        trim(&tb, &te);  // as it was checked
        copy_token(to, tb, te - tb);
        to += te - tb;
        *to++ = ' ';
    });
    out.append(scratch.data(), to);
}

// The records of [b, e), a text without quotes starting at line `line`, checked
// in pieces side by side, each piece a run of whole lines. The result is the
// serial pass's: record starts and label ids in file order, labels in order of
// first appearance, and the error of the first bad record.
void check_in_pieces(const CsvShape& shape, char* b, char* e, long long line, char delim,
                     int threads, Workers& team, std::vector<char*>& starts,
                     std::vector<int>& record_label, LabelTable& table, ProgressLine& progress) {
    std::vector<char*> cut(static_cast<std::size_t>(threads) + 1, e);
    cut[0] = b;
    for (int t = 1; t < threads; t++) {
        char* at = b + (e - b) * t / threads;
        at = at < cut[t - 1] ? cut[t - 1] : at;
        char* nl = static_cast<char*>(std::memchr(at, '\n', static_cast<std::size_t>(e - at)));
        cut[t] = nl != nullptr ? nl + 1 : e;
    }
    struct Piece {
        long long lines = 0;  // line ends in the piece
        std::vector<char*> starts;
        std::vector<int> ids;
        LabelTable table;
    };
    std::vector<Piece> pieces(static_cast<std::size_t>(threads));
    auto count = [&](int t) { pieces[t].lines = std::count(cut[t], cut[t + 1], '\n'); };
    team.run(threads, count);
    std::vector<long long> first_line(static_cast<std::size_t>(threads), line);
    for (int t = 1; t < threads; t++)
        first_line[t] = first_line[t - 1] + pieces[t - 1].lines;
    auto check = [&](int t) {
        Piece& piece = pieces[t];
        CsvReader reader(shape.name, cut[t], cut[t + 1], delim, false, first_line[t]);
        std::vector<Field> fields;
        while (reader.next(fields)) {
            piece.ids.push_back(check_record(shape, fields, piece.table));
            piece.starts.push_back(reader.record_start());
            // The first piece, on the calling thread, stands for them all.
            if (t == 0 && (piece.ids.size() & 4095) == 0 && progress.active)
                progress_update(
                    &progress,
                    cbtrain::Progress{"csv", 0, 0, static_cast<long long>(reader.offset(b)),
                                      static_cast<long long>(cut[1] - b)});
        }
    };
    // The first bad record's error: that of the lowest piece that failed.
    team.run(threads, check);
    for (Piece& piece : pieces) {
        std::vector<int> global(piece.table.text.size());
        for (std::size_t i = 0; i < global.size(); i++) {
            const std::string& label = piece.table.text[i];
            global[i] = table.add(label.data(), label.data() + label.size(), piece.table.line[i]);
        }
        for (int id : piece.ids)
            record_label.push_back(global[id]);
        starts.insert(starts.end(), piece.starts.begin(), piece.starts.end());
    }
}

// A --label value of digits only is a column number (0 or one beyond the
// last included, so that they are reported as missing columns).
bool column_number(const char* text, long long* n) {
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text))
        return false;
    *n = std::strlen(text) > 12 ? (1LL << 40) : std::strtoll(text, nullptr, 10);
    return true;
}

struct CsvOptions {
    char delim = 0;               // 0: detected
    const char* label = nullptr;  // name or 1-based column number; null: the last column
    int header = -1;              // -1: detected, 0: none, 1: the first row
    const char* map = nullptr;
};

int convert_csv(const CsvOptions& opt, const char* in, const char* out) {
    const int threads = worker_threads();
    // An existing map is read, a missing one written.
    bool new_map = true;
    if (opt.map != nullptr) {
        std::FILE* fp = std::fopen(opt.map, "rb");
        if (fp != nullptr) {
            std::fclose(fp);
            new_map = false;
        } else if (errno != ENOENT) {
            cb_fail(255, "open %s failed!\n", opt.map);
        }
    }
    refuse_file_clashes({in, new_map ? nullptr : opt.map}, {new_map ? opt.map : nullptr, out});
    Workers team(threads);
    ProgressLine progress;
    progress_start_terminal(progress, "cbdata");
    ProgressScope erase_at_end(progress);

    InputText text(in, kSlack);  // numbers are read and copied 16 bytes at a time
    const std::size_t size = text.size();
    char* b = text.data();
    char* e = b + size;
    if (size >= 3 && std::memcmp(b, "\xEF\xBB\xBF", 3) == 0)
        b += 3;
    const char delim = opt.delim != 0 ? opt.delim : detect_delimiter(in, b, e);
    refuse_nul(in, b, e, delim);
    CsvReader reader(in, b, e, delim, true);
    std::vector<Field> fields;
    if (!reader.next(fields))
        cb_fail(255, "ERROR: %s: no rows\n", in);
    const std::size_t columns = fields.size();
    const long long first_line = fields[0].line;
    if (columns < 2)
        cb_fail(255,
                "ERROR: %s: line %lld: a row needs numbers and a label, this one has one field "
                "(is the delimiter right? see -d)\n",
                in, first_line);

    // The label column, and whether the first row names the columns.
    std::size_t label_col = columns - 1;
    bool header = opt.header == 1;
    long long number = 0;
    if (opt.label != nullptr && column_number(opt.label, &number)) {
        if (number < 1 || number > static_cast<long long>(columns))
            cb_fail(255, "ERROR: %s: line %lld: no column %s, the row has %zu\n", in, first_line,
                    opt.label, columns);
        label_col = static_cast<std::size_t>(number - 1);
    } else if (opt.label != nullptr) {
        header = true;
        std::size_t found = columns;
        for (std::size_t c = 0; c < columns; c++) {
            if (std::string(fields[c].b, fields[c].e) != opt.label)
                continue;
            if (found != columns)
                cb_fail(255, "ERROR: %s: line %lld: columns %zu and %zu are both named %s\n", in,
                        first_line, found + 1, c + 1,
                        shown(opt.label, opt.label + std::strlen(opt.label)).c_str());
            found = c;
        }
        if (found == columns)
            cb_fail(255, "ERROR: %s: line %lld: no column named %s\n", in, first_line,
                    shown(opt.label, opt.label + std::strlen(opt.label)).c_str());
        label_col = found;
    }
    if (opt.header == -1 && !header) {
        // A header names the feature columns: none of them is a number, and one
        // at least is not empty (a column without a name, such as an index
        // column's, is empty).
        bool named = false;
        bool numbers = false;
        for (std::size_t c = 0; c < columns; c++) {
            const char* tb;
            const char* te;
            float v;
            if (c == label_col)
                continue;
            if (numeric_field(fields[c], &tb, &te, &v))
                numbers = true;
            else if (tb != te)
                named = true;
        }
        header = named && !numbers;
    }

    // Records are checked here and written in a second pass once the classes are
    // known: a line without quotes is split again where it stands, the numbers
    // of the others are kept aside.
    const CsvShape shape{in, columns, label_col, first_line};
    std::vector<char*> starts;  // null: the record's numbers are in kept
    std::string kept;
    std::vector<std::size_t> kept_ends;
    std::vector<char> line_text;
    std::vector<int> record_label;
    LabelTable table;
    bool have = !header || reader.next(fields);
    // Where the records start, and their first line.
    char* data_begin = have ? reader.record_start() : e;
    const long long data_line = have ? fields[0].line : reader.line();
    const bool parallel =
        have && threads > 1 && e - data_begin >= (1 << 20) &&
        std::memchr(data_begin, '"', static_cast<std::size_t>(e - data_begin)) == nullptr;
    if (parallel) {
        check_in_pieces(shape, data_begin, e, data_line, delim, threads, team, starts, record_label,
                        table, progress);
        have = false;
    }
    long long rows = static_cast<long long>(starts.size());
    while (have) {
        record_label.push_back(check_record(shape, fields, table));
        if (reader.plain()) {
            starts.push_back(reader.record_start());
        } else {
            starts.push_back(nullptr);
            line_text.resize(static_cast<std::size_t>(reader.offset(reader.record_start())) +
                             kSlack);
            kept.append(line_text.data(), put_numbers(fields, label_col, line_text.data()));
            kept_ends.push_back(kept.size());
        }
        rows++;
        if ((rows & 4095) == 0 && progress.active)
            progress_update(&progress,
                            cbtrain::Progress{"csv", 0, 0, static_cast<long long>(reader.offset(b)),
                                              static_cast<long long>(e - b)});
        have = reader.next(fields);
    }
    const std::vector<std::string>& labels = table.text;
    const std::vector<long long>& label_line = table.line;
    if (rows == 0)
        cb_fail(255, "ERROR: %s: no data rows\n", in);
    if (rows > 2147483647LL)
        cb_fail(255, "ERROR: %s: more than 2147483647 rows\n", in);

    // Class numbers: from an existing map, or 1..K in the labels' sorted order.
    std::vector<int> class_of(labels.size());
    LabelMap map;
    if (!new_map) {
        map = read_map(opt.map, read_whole(opt.map));
        std::unordered_map<std::string, int> known;
        for (std::size_t i = 0; i < map.labels.size(); i++)
            known.emplace(map.labels[i], map.classes[i]);
        long long worst_line = -1;
        std::size_t worst = 0;
        for (std::size_t i = 0; i < labels.size(); i++) {
            const auto it = known.find(labels[i]);
            if (it != known.end())
                class_of[i] = it->second;
            else if (worst_line < 0 || label_line[i] < worst_line)
                worst_line = label_line[i], worst = i;
        }
        if (worst_line >= 0)
            cb_fail(
                255, "ERROR: %s: line %lld: label %s is not in %s\n", in, worst_line,
                shown(labels[worst].data(), labels[worst].data() + labels[worst].size()).c_str(),
                opt.map);
    } else {
        const std::vector<int> order = sorted_label_order(labels);
        for (std::size_t k = 0; k < order.size(); k++) {
            class_of[order[k]] = static_cast<int>(k) + 1;
            map.classes.push_back(static_cast<int>(k) + 1);
            map.labels.push_back(labels[order[k]]);
        }
    }
    std::vector<std::string> class_text(labels.size());
    for (std::size_t i = 0; i < labels.size(); i++)
        class_text[i] = std::to_string(class_of[i]) + "\n";

    // The map first: should the data file then fail, the map is the numbering of
    // this very file, and the next run reuses it.
    if (opt.map != nullptr && new_map)
        write_map(opt.map, map);
    Writer w(out);
    append_header(w.buffer(), static_cast<int>(columns - 1));
    std::size_t kept_at = 0;
    std::size_t kept_record = 0;
    if (parallel) {
        // Batches of records formatted side by side, written in order.
        const std::size_t batch = 4096 * static_cast<std::size_t>(threads);
        std::vector<std::string> parts(static_cast<std::size_t>(threads));
        std::vector<std::vector<char>> scratch(static_cast<std::size_t>(threads));
        for (std::size_t first = 0; first < starts.size(); first += batch) {
            const std::size_t last = std::min(starts.size(), first + batch);
            auto part = [&](int t) {
                const std::size_t n = last - first;
                std::string& piece = parts[t];
                piece.clear();
                for (std::size_t r = first + n * t / threads; r < first + n * (t + 1) / threads;
                     r++) {
                    put_plain_line(starts[r], e, delim, label_col, scratch[t], piece);
                    piece += class_text[record_label[r]];
                }
            };
            team.run(threads, part);
            for (const std::string& piece : parts) {
                w.buffer() += piece;
                w.flush_if_full();
            }
            if (progress.active)
                progress_update(&progress,
                                cbtrain::Progress{"write", 0, 0, static_cast<long long>(last),
                                                  static_cast<long long>(starts.size())});
        }
        starts.clear();
    }
    for (std::size_t r = 0; r < starts.size(); r++) {
        if (starts[r] != nullptr) {
            put_plain_line(starts[r], e, delim, label_col, line_text, w.buffer());
        } else {
            w.buffer().append(kept, kept_at, kept_ends[kept_record] - kept_at);
            kept_at = kept_ends[kept_record++];
        }
        w.buffer() += class_text[record_label[r]];
        w.flush_if_full();
        if ((r & 4095) == 4095 && progress.active)
            progress_update(&progress, cbtrain::Progress{"write", 0, 0, static_cast<long long>(r),
                                                         static_cast<long long>(starts.size())});
    }
    w.close();
    return 0;
}

// ---- scale -----------------------------------------------------------------------

struct ScaleParams {
    std::vector<double> mean;
    std::vector<double> sd;
};

// Means and population standard deviations, summed in extended precision in file
// order, then rounded to double: exactly what the parameter file keeps, so a
// fitted run and a run reading its parameters write the same bytes.
ScaleParams fit_scale(const DatFile& f) {
    std::vector<extended> sum(static_cast<std::size_t>(f.dim), 0);
    for (int i = 0; i < f.count; i++)
        for (int k = 0; k < f.dim; k++)
            sum[k] += f.rows[i][k];
    std::vector<extended> mean(static_cast<std::size_t>(f.dim), 0);
    for (int k = 0; k < f.dim && f.count > 0; k++)
        mean[k] = sum[k] / f.count;
    std::vector<extended> squares(static_cast<std::size_t>(f.dim), 0);
    for (int i = 0; i < f.count; i++)
        for (int k = 0; k < f.dim; k++) {
            const extended d = f.rows[i][k] - mean[k];
            squares[k] += d * d;
        }
    ScaleParams p;
    for (int k = 0; k < f.dim; k++) {
        p.mean.push_back(static_cast<double>(mean[k]));
        p.sd.push_back(f.count > 0 ? static_cast<double>(std::sqrt(squares[k] / f.count)) : 0);
    }
    return p;
}

// A constant component has nothing to divide by: it is only centred.
float scaled(float x, const ScaleParams& p, int k) {
    const double divisor = p.sd[k] > 0 ? p.sd[k] : 1.0;
    return static_cast<float>((static_cast<double>(x) - p.mean[k]) / divisor);
}

// Parameters from another file may take a value beyond the float range (a tiny
// deviation, a huge mean): the first such value is named, before anything is
// written.
void require_finite_result(const DatFile& f, const ScaleParams& p, const char* params) {
    for (int i = 0; i < f.count; i++)
        for (int k = 0; k < f.dim; k++)
            if (!std::isfinite(scaled(f.rows[i][k], p, k))) {
                const long long line = record_lines(f, {i})[0];
                std::string v;
                append_float(v, f.rows[i][k]);
                cb_fail(255,
                        "ERROR: %s: line %lld: component %d (%s) scaled by the mean %.17g and "
                        "the standard deviation %.17g of %s is not a finite number\n",
                        f.name, line, k + 1, v.c_str(), p.mean[k], p.sd[k], params);
            }
}

void write_params(const char* name, const ScaleParams& p) {
    Writer w(name);
    append_header(w.buffer(), static_cast<int>(p.mean.size()));
    char line[128];
    for (std::size_t k = 0; k < p.mean.size(); k++) {
        std::snprintf(line, sizeof line, "%.17g %.17g\n", p.mean[k], p.sd[k]);
        w.buffer() += line;
    }
    w.close();
}

ScaleParams read_params(const char* name, int dim, const char* data_name) {
    const std::string text = read_whole(name);
    ScaleParams p;
    long long line = 0;
    std::size_t pos = 0;
    long long expected = -1;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string row = text.substr(pos, nl - pos);
        pos = nl + 1;
        line++;
        if (expected < 0) {
            if (!whole_integer(row.c_str(), 1, 2147483647, &expected))
                cb_fail(255, "ERROR: %s: line %lld: the first line must hold the dimension\n", name,
                        line);
            if (expected != dim)
                cb_fail(255, "ERROR: %s: line %lld: dimension %lld, but %s has %d\n", name, line,
                        expected, data_name, dim);
            continue;
        }
        char* end = nullptr;
        const char* s = row.c_str();
        errno = 0;
        const double mean = std::strtod(s, &end);
        const bool mean_ok = end != s && *end == ' ';
        const char* t = mean_ok ? end + 1 : end;
        const double sd = std::strtod(t, &end);
        if (!mean_ok || end == t || *end != '\0' || !std::isfinite(mean) || !std::isfinite(sd) ||
            sd < 0 || static_cast<long long>(p.mean.size()) >= expected)
            cb_fail(255,
                    "ERROR: %s: line %lld: expected a mean and a standard deviation (finite, "
                    "the second 0 or more)\n",
                    name, line);
        p.mean.push_back(mean);
        p.sd.push_back(sd);
    }
    if (expected < 0)
        cb_fail(255, "ERROR: %s: line 1: the first line must hold the dimension\n", name);
    if (static_cast<long long>(p.mean.size()) != expected)
        cb_fail(255, "ERROR: %s: %lld components, but the dimension is %lld\n", name,
                static_cast<long long>(p.mean.size()), expected);
    return p;
}

int scale_file(const char* save, const char* use, const char* in, const char* out) {
    const int threads = worker_threads();
    refuse_file_clashes({in, use}, {save, out});
    Workers team(threads);
    DatFile f(in, false, threads);
    require_finite(f);
    const ScaleParams p = save != nullptr ? fit_scale(f) : read_params(use, f.dim, f.name);
    require_finite_result(f, p, save != nullptr ? save : use);
    ProgressLine progress;
    progress_start_terminal(progress, "cbdata");
    ProgressScope erase_at_end(progress);
    if (save != nullptr)
        write_params(save, p);
    Writer w(out);
    append_header(w.buffer(), f.dim);
    // Rows [first, last) scaled and formatted into text.
    auto scale_rows = [&](int first, int last, std::string& text) {
        text.clear();
        std::vector<float> row(static_cast<std::size_t>(f.dim));
        for (int i = first; i < last; i++) {
            for (int k = 0; k < f.dim; k++)
                row[k] = scaled(f.rows[i][k], p, k);
            append_record(text, row.data(), f.dim, f.labels[i]);
        }
    };
    // Formatting the numbers is most of the work: batches of rows are shared out
    // to threads and their texts written in row order, the same bytes for any
    // thread count.
    const int batch = 2048 * threads;
    std::vector<std::string> parts(static_cast<std::size_t>(threads));
    for (int first = 0; first < f.count; first += batch) {
        const int last = f.count - first < batch ? f.count : first + batch;
        auto part = [&](int t) {
            const long long n = last - first;
            scale_rows(first + static_cast<int>(n * t / threads),
                       first + static_cast<int>(n * (t + 1) / threads), parts[t]);
        };
        team.run(threads, part);
        for (const std::string& text : parts) {
            w.buffer() += text;
            w.flush_if_full();
        }
        if (progress.active)
            progress_update(&progress, cbtrain::Progress{"scale", 0, 0, last, f.count});
    }
    w.close();
    return 0;
}

// ---- split -----------------------------------------------------------------------

// splitmix64: a small generator of fixed arithmetic, so a seed gives the same
// split on every machine and with every library.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n), n >= 1, without the bias of a plain remainder.
    std::uint64_t below(std::uint64_t n) {
        const std::uint64_t threshold = (0 - n) % n;
        std::uint64_t r;
        do
            r = next();
        while (r < threshold);
        return r % n;
    }
};

// Every class's vectors (in file order) shuffled by one generator, the classes in
// increasing label order. position[i] is vector i's place in its class's shuffle;
// returns each vector's class index.
std::vector<int> stratify(const DatFile& f, std::uint64_t seed, std::vector<int>& position,
                          std::vector<int>& class_size) {
    std::vector<int> labels(f.labels, f.labels + f.count);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    std::vector<std::vector<int>> members(labels.size());
    std::vector<int> cls(static_cast<std::size_t>(f.count));
    for (int i = 0; i < f.count; i++) {
        cls[i] = static_cast<int>(std::lower_bound(labels.begin(), labels.end(), f.labels[i]) -
                                  labels.begin());
        members[cls[i]].push_back(i);
    }
    SplitMix rng{seed};
    position.assign(static_cast<std::size_t>(f.count), 0);
    class_size.clear();
    for (auto& m : members) {
        for (std::size_t j = m.size(); j > 1; j--)
            std::swap(m[j - 1], m[rng.below(j)]);
        for (std::size_t j = 0; j < m.size(); j++)
            position[m[j]] = static_cast<int>(j);
        class_size.push_back(static_cast<int>(m.size()));
    }
    return cls;
}

void write_subset(const char* name, const DatFile& f, const std::vector<std::string>& text,
                  const std::vector<char>& keep, char which) {
    Writer w(name);
    append_header(w.buffer(), f.dim);
    for (int i = 0; i < f.count; i++) {
        if (keep[i] != which)
            continue;
        w.buffer() += text[i];
        w.flush_if_full();
    }
    w.close();
}

int split_file(double fraction, long long folds, std::uint64_t seed, const char* in,
               const std::string& prefix) {
    const int threads = worker_threads();
    DatFile f(in, false, threads);
    if (folds > f.count)
        cb_fail(255, "ERROR: %s: %d vectors cannot make %lld folds\n", in, f.count, folds);
    std::vector<std::string> names;
    for (long long k = 0; k < (folds == 0 ? 1 : folds); k++) {
        const std::string base = folds == 0 ? prefix : prefix + "-" + std::to_string(k + 1);
        names.push_back(base + "-train.dat");
        names.push_back(base + "-test.dat");
    }
    std::vector<const char*> outputs;
    for (const std::string& name : names)
        outputs.push_back(name.c_str());
    refuse_file_clashes({in}, outputs);
    std::vector<int> position, class_size;
    const std::vector<int> cls = stratify(f, seed, position, class_size);
    std::vector<std::string> text(static_cast<std::size_t>(f.count));
    for (int i = 0; i < f.count; i++)
        append_record(text[i], f.rows[i], f.dim, f.labels[i]);
    if (folds == 0) {
        // A class of n vectors gives round(n * fraction) of them to the test file.
        std::vector<char> part(static_cast<std::size_t>(f.count));
        long long tests = 0;
        for (int i = 0; i < f.count; i++) {
            const long long n_test =
                static_cast<long long>(std::floor(class_size[cls[i]] * fraction + 0.5));
            part[i] = position[i] < n_test ? 't' : 'r';
            tests += part[i] == 't';
        }
        if (tests == 0 || tests == f.count)
            cb_fail(255, "ERROR: %s: %d vectors: -t %g leaves the %s file empty\n", in, f.count,
                    fraction, tests == 0 ? "test" : "training");
        write_subset((prefix + "-train.dat").c_str(), f, text, part, 'r');
        write_subset((prefix + "-test.dat").c_str(), f, text, part, 't');
        return 0;
    }
    // Position j of a class goes to fold (j + offset) mod k, the offset running on
    // over the classes so that the folds differ in size by one at most.
    std::vector<int> fold(static_cast<std::size_t>(f.count));
    std::vector<long long> offset(class_size.size(), 0);
    for (std::size_t c = 1; c < class_size.size(); c++)
        offset[c] = (offset[c - 1] + class_size[c - 1]) % folds;
    for (int i = 0; i < f.count; i++)
        fold[i] = static_cast<int>((position[i] + offset[cls[i]]) % folds);
    std::vector<char> part(static_cast<std::size_t>(f.count));
    for (long long k = 0; k < folds; k++) {
        for (int i = 0; i < f.count; i++)
            part[i] = fold[i] == k ? 't' : 'r';
        const std::string base = prefix + "-" + std::to_string(k + 1);
        write_subset((base + "-train.dat").c_str(), f, text, part, 'r');
        write_subset((base + "-test.dat").c_str(), f, text, part, 't');
    }
    return 0;
}

// ---- info ------------------------------------------------------------------------

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string float_text(float v) {
    std::string s;
    append_float(s, v);
    return s;
}

int info_file(const char* in) {
    DatFile f(in, false, worker_threads());
    std::string r;
    r += formatted("file: %s\ndimension: %d\nvectors: %d\n", f.name, f.dim, f.count);
    std::vector<int> labels(f.labels, f.labels + f.count);
    std::sort(labels.begin(), labels.end());
    std::vector<std::pair<int, int>> counts;
    for (int v : labels) {
        if (counts.empty() || counts.back().first != v)
            counts.push_back({v, 0});
        counts.back().second++;
    }
    r += formatted("classes: %zu\n\nclass  vectors\n", counts.size());
    for (const auto& c : counts)
        r += formatted("%5d  %7d\n", c.first, c.second);
    int low = 0;
    for (const auto& c : counts)
        if (c.first <= 0)
            low += c.second;
    if (low > 0)
        r += formatted(
            "note: %d vectors have a label of 0 or below: cbtrain designs no code "
            "vectors for them\n",
            low);
    if (!counts.empty() && counts.back().first >= 1) {
        int missing = 0;
        std::size_t next = 0;
        for (int c = 1; c <= counts.back().first && missing < 1000000; c++) {
            while (next < counts.size() && counts[next].first < c)
                next++;
            if (next == counts.size() || counts[next].first != c)
                missing++;
        }
        if (missing > 0)
            r += formatted(
                "note: %d class numbers from 1 to %d have no vectors: their codebook "
                "slots are filled with not-a-number\n",
                missing, counts.back().first);
    }
    // Ranges and means over the finite values only; the others are listed below.
    r += "\ncomponent  minimum  maximum  mean\n";
    std::vector<char> bad(static_cast<std::size_t>(f.count), 0);
    for (int k = 0; k < f.dim; k++) {
        float lo = 0, hi = 0;
        extended sum = 0;
        long long n = 0;
        for (int i = 0; i < f.count; i++) {
            const float v = f.rows[i][k];
            if (!std::isfinite(v)) {
                bad[i] = 1;
                continue;
            }
            if (n == 0 || v < lo)
                lo = v;
            if (n == 0 || v > hi)
                hi = v;
            sum += v;
            n++;
        }
        if (n == 0)
            r += formatted("%9d  -  -  -\n", k + 1);
        else
            r += formatted("%9d  %s  %s  %.9g\n", k + 1, float_text(lo).c_str(),
                           float_text(hi).c_str(), static_cast<double>(sum / n));
    }
    std::vector<int> flagged;
    for (int i = 0; i < f.count; i++)
        if (bad[i])
            flagged.push_back(i);
    r += formatted("\nvectors with NaN or infinite values: %zu\n", flagged.size());
    const std::vector<long long> lines = record_lines(f, flagged);
    for (std::size_t j = 0; j < flagged.size(); j++) {
        r += formatted("line %lld:", lines[j]);
        const int i = flagged[j];
        const char* sep = " component";
        for (int k = 0; k < f.dim; k++) {
            if (std::isfinite(f.rows[i][k]))
                continue;
            r += formatted("%s %d (%s)", sep, k + 1, float_text(f.rows[i][k]).c_str());
            sep = ",";
        }
        r += "\n";
    }
    write_stdout(r.c_str());
    return 0;
}

// ---- help ------------------------------------------------------------------------

const char* kHelp =
    "Usage: cbdata COMMAND [OPTION]... FILE...\n"
    "Prepare data files for cbtrain and cbeval.\n"
    "\n"
    "Commands:\n"
    "  csv    convert a CSV or TSV file with class labels of any text\n"
    "  scale  z-score every component (learn and save, or apply saved parameters)\n"
    "  split  stratified train/test split, or k stratified folds\n"
    "  info   dimension, vectors, classes, component ranges, NaN and infinite values\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "'cbdata COMMAND --help' describes a command. Exit status: 0 on success, 1 for a\n"
    "bad command line, 255 for bad input or a file that cannot be read or written.\n";

const char* kCsvHelp =
    "Usage: cbdata csv [OPTION]... IN.csv OUT.dat\n"
    "Convert a CSV or TSV file (RFC 4180 quoting) to a vector file: every column a\n"
    "number except the label column, whose labels of any text become classes 1..K\n"
    "in sorted order (by value when all are integers, else byte by byte).\n"
    "\n"
    "  -d, --delimiter=C   the field delimiter: ',', ';', 'tab' or one character\n"
    "                      (default: detected among comma, semicolon and tab)\n"
    "  -l, --label=COLUMN  the label column, by name or 1-based number (default: last)\n"
    "      --header        the first row names the columns\n"
    "      --no-header     the first row is data\n"
    "                      (default: a header when no feature field of the first\n"
    "                      row is a number, and one at least is not empty)\n"
    "  -m, --map=MAPFILE   write the classes and their labels to MAPFILE; when it\n"
    "                      exists, reuse its numbering (a label not in it is an error)\n"
    "      --help          display this help and exit\n";

const char* kScaleHelp =
    "Usage: cbdata scale (-s PARAMS | -r PARAMS) IN.dat OUT.dat\n"
    "Z-score every component: subtract its mean and divide by its standard\n"
    "deviation (a constant component is only centred).\n"
    "\n"
    "  -s, --save=PARAMS   learn mean and standard deviation on IN.dat, save them\n"
    "  -r, --read=PARAMS   apply the parameters saved in PARAMS\n"
    "      --help          display this help and exit\n";

const char* kSplitHelp =
    "Usage: cbdata split [-t FRACTION | -k FOLDS] [-S SEED] IN.dat PREFIX\n"
    "Split a vector file class by class, keeping the file order within each output.\n"
    "\n"
    "  -t, --test=FRACTION  this part of every class to PREFIX-test.dat, the rest to\n"
    "                       PREFIX-train.dat (default 0.25)\n"
    "  -k, --folds=FOLDS    k folds: PREFIX-i-test.dat holds fold i and\n"
    "                       PREFIX-i-train.dat the others, for i = 1..k\n"
    "  -S, --seed=SEED      the shuffle's seed, 0 to 2^64-1 (default 1); the same seed\n"
    "                       gives the same files on every machine\n"
    "      --help           display this help and exit\n";

const char* kInfoHelp =
    "Usage: cbdata info IN.dat\n"
    "Print the dimension, the vectors, the vectors of every class, every component's\n"
    "minimum, maximum and mean, and each line holding NaN or infinite values.\n"
    "\n"
    "      --help  display this help and exit\n";

void need_files(const char* command, int given, int wanted) {
    if (given < wanted)
        bad_usage(command, "missing file operand");
    if (given > wanted)
        bad_usage(command, "too many file operands");
}

int csv_command(int argc, char** argv) {
    static const option longs[] = {{"delimiter", required_argument, nullptr, 'd'},
                                   {"label", required_argument, nullptr, 'l'},
                                   {"header", no_argument, nullptr, 'H'},
                                   {"no-header", no_argument, nullptr, 'N'},
                                   {"map", required_argument, nullptr, 'm'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    CsvOptions opt;
    int c;
    while ((c = next_option("csv", argc, argv, "d:l:m:", longs)) != -1) {
        switch (c) {
            case 'd': {
                const std::string d = optarg;
                if (d == "tab" || d == "\\t" || d == "\t")
                    opt.delim = '\t';
                else if (d.size() == 1 && d[0] != '"' && d[0] != '\n' && d[0] != '\r')
                    opt.delim = d[0];
                else
                    bad_usage("csv",
                              "the delimiter must be one character (not a quote or a "
                              "line end) or 'tab'");
                break;
            }
            case 'l':
                if (*optarg == '\0')
                    bad_usage("csv", "empty label column");
                opt.label = optarg;
                break;
            case 'H':
                opt.header = 1;
                break;
            case 'N':
                opt.header = 0;
                break;
            case 'm':
                opt.map = optarg;
                break;
            case 'h':
                write_stdout(kCsvHelp);
                return 0;
        }
    }
    long long number;
    if (opt.label != nullptr && opt.header == 0 && !column_number(opt.label, &number))
        bad_usage("csv", "--label NAME needs a header row; give a column number");
    need_files("csv", argc - optind, 2);
    return convert_csv(opt, argv[optind], argv[optind + 1]);
}

int scale_command(int argc, char** argv) {
    static const option longs[] = {{"save", required_argument, nullptr, 's'},
                                   {"read", required_argument, nullptr, 'r'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    const char* save = nullptr;
    const char* use = nullptr;
    int c;
    while ((c = next_option("scale", argc, argv, "s:r:", longs)) != -1) {
        switch (c) {
            case 's':
                save = optarg;
                break;
            case 'r':
                use = optarg;
                break;
            case 'h':
                write_stdout(kScaleHelp);
                return 0;
        }
    }
    if ((save == nullptr) == (use == nullptr))
        bad_usage("scale", "give one of -s PARAMS (learn) and -r PARAMS (apply)");
    need_files("scale", argc - optind, 2);
    return scale_file(save, use, argv[optind], argv[optind + 1]);
}

int split_command(int argc, char** argv) {
    static const option longs[] = {{"test", required_argument, nullptr, 't'},
                                   {"folds", required_argument, nullptr, 'k'},
                                   {"seed", required_argument, nullptr, 'S'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    double fraction = 0.25;
    bool have_fraction = false;
    long long folds = 0;
    std::uint64_t seed = 1;
    int c;
    while ((c = next_option("split", argc, argv, "t:k:S:", longs)) != -1) {
        switch (c) {
            case 't': {
                char* end = nullptr;
                fraction = std::strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(fraction > 0 && fraction < 1))
                    bad_usage("split", std::string("-t needs a fraction between 0 and 1, not '") +
                                           optarg + "'");
                have_fraction = true;
                break;
            }
            case 'k':
                if (!whole_integer(optarg, 2, 2147483647, &folds))
                    bad_usage("split",
                              std::string("-k needs 2 or more folds, not '") + optarg + "'");
                break;
            case 'S': {
                char* end = nullptr;
                errno = 0;
                const unsigned long long v = std::strtoull(optarg, &end, 10);
                if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0)
                    bad_usage("split", std::string("-S needs an integer from 0 to "
                                                   "18446744073709551615, not '") +
                                           optarg + "'");
                seed = v;
                break;
            }
            case 'h':
                write_stdout(kSplitHelp);
                return 0;
        }
    }
    if (have_fraction && folds > 0)
        bad_usage("split", "give -t or -k, not both");
    need_files("split", argc - optind, 2);
    if (*argv[optind + 1] == '\0')
        bad_usage("split", "empty PREFIX");
    return split_file(fraction, folds, seed, argv[optind], argv[optind + 1]);
}

int info_command(int argc, char** argv) {
    static const option longs[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = next_option("info", argc, argv, "", longs)) != -1) {
        if (c == 'h') {
            write_stdout(kInfoHelp);
            return 0;
        }
    }
    need_files("info", argc - optind, 1);
    return info_file(argv[optind]);
}

}  // namespace

int cbdata_main(int argc, char** argv) {
    if (argc < 2)
        bad_usage("", "missing command");
    const std::string command = argv[1];
    if (command == "--help") {
        write_stdout(kHelp);
        return 0;
    }
    if (command == "--version") {
        write_stdout("cbdata (cbtrain) 1.0\n");
        return 0;
    }
    // The command's own arguments, the command standing in for argv[0].
    argc--;
    argv++;
    optind = 0;  // a fresh scan (glibc)
    if (command == "csv")
        return csv_command(argc, argv);
    if (command == "scale")
        return scale_command(argc, argv);
    if (command == "split")
        return split_command(argc, argv);
    if (command == "info")
        return info_command(argc, argv);
    if (!command.empty() && command[0] == '-')
        bad_usage("", "unknown option '" + command + "'");
    bad_usage("", "unknown command '" + command + "'");
}
