#include "data/csv_read.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "data/data_files.h"
#include "store/get_data.h"

namespace cbdata {

InputText::InputText(const char* name, std::size_t slack) {
    const int fd = std::strcmp(name, "-") == 0 ? -1 : open(name, O_RDONLY | O_CLOEXEC);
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
    if (fd < 0) {
        copy_ = read_whole(name, slack);  // standard input, or the message of a failed open
    } else {
        // A pipe or FIFO is read through the descriptor already open: opening a
        // FIFO again would leave its writer without a reader in between.
        char piece[1 << 16];
        for (;;) {
            const ssize_t got = read(fd, piece, sizeof piece);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                close(fd);
                cb_fail(255, "open %s failed!\n", name);
            }
            if (got == 0)
                break;
            copy_.append(piece, static_cast<std::size_t>(got));
        }
        close(fd);
    }
    size_ = copy_.size();
    copy_.resize(size_ + slack);
}

InputText::~InputText() {
    if (map_ != nullptr)
        munmap(map_, length_);
}

void CsvReader::read_record(std::vector<Field>& fields) {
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
                    cb_fail(255,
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

// A field that is a number as the program's reader reads it (blanks around it
// aside): the token and its value.
bool numeric_field(const Field& f, const char** b, const char** e, float* v) {
    *b = f.b;
    *e = f.e;
    trim(b, e);
    return *b < *e && parse_float(*b, *e, v);
}

// The delimiter among , ; and tab that splits the first records into the same
// number of fields, the most fields winning; the first of the candidates on a tie.
char detect_delimiter(const char* name, char* b, char* e, long long line, char fallback) {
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
    if (best == 0 && fallback != 0)
        return fallback;
    if (best == 0)
        cb_fail(255,
                "ERROR: %s: line %lld: no delimiter (comma, semicolon or tab) splits the rows; "
                "give one with -d\n",
                name, line);
    return best;
}

// A NUL byte is no part of a label or a number, and would cut them short
// wherever they are read as C strings: the first one is named by its line and
// the column of the field holding it.
void refuse_nul(const char* name, char* b, char* e, char delim, long long first) {
    const char* nul =
        static_cast<const char*>(std::memchr(b, '\0', static_cast<std::size_t>(e - b)));
    if (nul == nullptr)
        return;
    const long long line = first + std::count(static_cast<const char*>(b), nul, '\n');
    std::size_t column = 1;
    CsvReader reader(name, b, e, delim, false, first);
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

}  // namespace cbdata
