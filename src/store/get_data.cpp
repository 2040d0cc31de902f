#include "store/get_data.h"

#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/allo_arr.h"

namespace {

// Hands out the lines of a stream from one large buffer, so that conversion is a
// single pass with no per-number stream call. A line longer than the buffer
// grows it.
class LineReader {
  public:
    explicit LineReader(VectorStream& vs) : vs_(vs) { grow(1 << 20); }

    // The next line without its line feed; false at the end of the file.
    bool next(const char** b, const char** e) {
        for (;;) {
            const char* nl =
                static_cast<const char*>(std::memchr(buf_.data + pos_, '\n', end_ - pos_));
            if (nl != nullptr) {
                *b = buf_.data + pos_;
                *e = nl;
                pos_ = nl - buf_.data + 1;
                vs_.line++;
                return true;
            }
            if (eof_) {
                if (pos_ == end_)
                    return false;
                *b = buf_.data + pos_;
                *e = buf_.data + end_;
                pos_ = end_;
                vs_.line++;
                return true;
            }
            refill();
        }
    }

  private:
    void refill() {
        if (pos_ > 0) {
            std::memmove(buf_.data, buf_.data + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == buf_.size)
            grow(buf_.size * 2);
        std::size_t got = std::fread(buf_.data + end_, 1, buf_.size - end_, vs_.fp);
        end_ += got;
        if (got == 0) {
            if (std::ferror(vs_.fp))
                read_failed(vs_);
            eof_ = true;
        }
    }

    // A line that does not fit in memory is reported as such, with the line it
    // is on. Plain realloc: no exception has to be allocated when memory is short.
    void grow(std::size_t size) {
        char* p = static_cast<char*>(std::realloc(buf_.data, size));
        if (p == nullptr) {
            allo_detail::release_reserve();
            cb_fail(1, "ERROR: %s: line %lld: out of memory for the line buffer\n", vs_.name,
                    vs_.line + 1);
        }
        buf_.data = p;
        buf_.size = size;
    }

    struct Buffer {
        char* data = nullptr;
        std::size_t size = 0;
        ~Buffer() { std::free(data); }
    };

    VectorStream& vs_;
    Buffer buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

const char* skip_blank(const char* p, const char* e) {
    while (p < e && is_blank_char(*p))
        p++;
    return p;
}

const char* token_end(const char* p, const char* e) {
    while (p < e && !is_blank_char(*p))
        p++;
    return p;
}

// A decimal token without sign, hexadecimal, infinity or not-a-number forms, the
// forms on which from_chars and strtof agree.
bool plain_decimal(const char* b, const char* e) {
    if (b == e || !((*b >= '0' && *b <= '9') || *b == '.' || *b == '-'))
        return false;
    for (const char* p = b; p < e; p++) {
        char c = *p;
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return false;
    }
    return true;
}

// Powers of ten that are exact floats.
constexpr float kPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// A token at p of the form [+-]digits[.digits] (a digit somewhere) that ends at
// a blank or at e, whose digits make an integer w <= 2^24 with at most 10 of
// them after the point: then w and 10^f are exact floats and one float division
// is the correctly rounded value, as strtof gives it. Returns the token's end,
// or null when the token is not of that form.
const char* quick_float(const char* p, const char* e, float* out) {
    const bool negative = p < e && *p == '-';
    if (p < e && (*p == '-' || *p == '+'))
        p++;
    // Up to 19 digits fit; more make the check below fail whatever w became.
    std::uint64_t w = 0;
    const char* q = p;
    while (q < e && static_cast<unsigned>(*q - '0') < 10)
        w = w * 10 + static_cast<unsigned>(*q++ - '0');
    long whole = q - p;
    long fraction = 0;
    if (q < e && *q == '.') {
        const char* f = ++q;
        while (q < e && static_cast<unsigned>(*q - '0') < 10)
            w = w * 10 + static_cast<unsigned>(*q++ - '0');
        fraction = q - f;
    }
    if (whole + fraction == 0 || whole + fraction > 19 || fraction > 10 || w > (1u << 24) ||
        (q < e && !is_blank_char(*q)))
        return nullptr;
    const float v = static_cast<float>(w) / kPow10[fraction];
    *out = negative ? -v : v;
    return q;
}

// Eight characters at p as one little-endian word.
std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The value of the first n (1 .. 8) digits of x, a word of digit bytes minus '0'.
std::uint64_t digits_value(std::uint64_t x, long n) {
    x <<= 8 * (8 - n);  // leading zeros in front of the n digits
    x = x * 10 + (x >> 8);
    return ((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32)) +
            ((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32))) >>
           32;
}

// quick_float for the whole token [b, e), without a branch on the digit counts
// when the token after its sign is at most 8 characters and the line (which ends
// at limit) has 8 bytes from there.
bool token_float(const char* b, const char* e, const char* limit, float* out) {
    const char* p = b + (*b == '-' || *b == '+');
    const long n = e - p;
    if (n < 1 || n > 8 || limit - p < 8)
        return quick_float(b, e, out) != nullptr;
    const std::uint64_t keep = n == 8 ? ~0ULL : (1ULL << (8 * n)) - 1;
    const std::uint64_t z = load8(p) ^ 0x3030303030303030ULL;
    // A non-digit byte is flagged; carries run only into later bytes, after a
    // byte that is itself flagged.
    const std::uint64_t flags = ((z + 0x7676767676767676ULL) | z) & 0x8080808080808080ULL & keep;
    long fraction = 0;
    std::uint64_t digits = z;
    if (flags != 0) {
        const int point = __builtin_ctzll(flags) / 8;
        if (p[point] != '.' || flags != 0x80ULL << (8 * point) || n == 1)
            return quick_float(b, e, out) != nullptr;
        const std::uint64_t low = (1ULL << (8 * point)) - 1;  // point <= 7
        digits = (z & low) | ((z >> 8) & ~low);
        fraction = n - point - 1;
    }
    const std::uint64_t w = digits_value(digits, n - (flags != 0));
    if (w > (1u << 24))
        return quick_float(b, e, out) != nullptr;
    const float v = static_cast<float>(w) / kPow10[fraction];
    *out = *b == '-' ? -v : v;
    return true;
}

// Bit i set where byte i of [p, p + n), n <= 64, is whitespace, and every bit
// from n up. A record line holds no line feed, so bytes 9 to 13 and the blank
// are exactly the whitespace there.
std::uint64_t blank_bits(const char* p, long n) {
    std::uint64_t bits = 0;
    long i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i blank = _mm_cmpeq_epi8(c, _mm_set1_epi8(' '));
        const __m128i t = _mm_sub_epi8(c, _mm_set1_epi8(9));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t);
        bits |= static_cast<std::uint64_t>(
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(blank, control))))
                << i;
    }
    for (; i < n; i++)
        bits |= static_cast<std::uint64_t>(is_blank_char(p[i])) << i;
    if (n < 64)
        bits |= ~0ULL << n;
    return bits;
}

// Token j of a record line, [b, e).
bool record_token(long long j, const char* b, const char* e, const char* limit, int d, float* row,
                  int* label, long long tokens, float* extra) {
    if (j < d)
        return token_float(b, e, limit, &row[j]) || parse_float(b, e, &row[j]);
    if (j == d)
        return parse_label(b, e, label);
    if (j < tokens)
        return parse_float(b, e, &extra[j - d - 1]);
    return false;
}

// parse_record by first finding where every token starts and ends (64 bytes at
// a time), so that the conversions of one line do not wait for one another.
bool parse_record_fast(const char* b, const char* e, int d, float* row, int* label,
                       long long nextra, float* extra) {
    const long long tokens = static_cast<long long>(d) + 1 + nextra;
    long long j = 0;
    const char* start = b;
    std::uint64_t carry = 0;  // the byte before the block belongs to a token
    for (const char* p = b; p < e; p += 64) {
        const long n = e - p < 64 ? static_cast<long>(e - p) : 64;
        const std::uint64_t word = ~blank_bits(p, n);
        // Bits where a token starts (word set) or has just ended (word clear).
        std::uint64_t events = word ^ (word << 1 | carry);
        carry = word >> 63;
        while (events != 0) {
            const int i = __builtin_ctzll(events);
            events &= events - 1;
            if (word >> i & 1)
                start = p + i;
            else if (!record_token(j++, start, p + i, e, d, row, label, tokens, extra))
                return false;
        }
    }
    if (carry != 0 && !record_token(j++, start, e, e, d, row, label, tokens, extra))
        return false;
    return j == tokens;
}

// The buffer a thread reads its stretch into.
constexpr std::size_t kPieceBytes = 64 << 10;

[[noreturn]] void bad_record(const VectorStream& vs, int d) {
    cb_fail(255, "ERROR: %s: line %lld: expected %d numbers and a class label\n", vs.name, vs.line,
            d);
}

// How the conversion of one stretch ended.
enum class Outcome : char {
    good,
    bad_record,
    changed,
    no_line_memory,
    no_token_memory,
    unreadable
};

struct StretchResult {
    Outcome outcome = Outcome::good;
    long long line = 0;  // the line a failure names
    int maximum = -1;    // largest label stored
};

// A thread's buffer, grown for a line longer than it.
struct ReadBuffer {
    char* data = nullptr;
    std::size_t size = 0;
    ~ReadBuffer() { std::free(data); }
};

// Converts the stretch [begin, end) of fd, which holds the records rows
// [row, row + records) and starts on line first_line + 1, as the serial reader
// would. A stretch that no longer holds what the count found (the file changed
// since) ends as changed, its rows not to be trusted.
StretchResult read_stretch(int fd, long long begin, long long end, bool last, int row,
                           long long records, long long first_line, ReadBuffer& buf, float** matrix,
                           float** extra, int* labels, int d, long long nextra) {
    StretchResult r;
    long long line = first_line;
    long long done = 0;
    std::size_t have = 0;  // bytes of the file at buffer offset 0 onwards: [at - have, at)
    long long at = begin;
    for (;;) {
        // Refill: the unconverted tail moves to the front.
        if (at < end) {
            if (have == buf.size) {
                char* p = static_cast<char*>(std::realloc(buf.data, buf.size * 2));
                if (p == nullptr) {
                    r.outcome = Outcome::no_line_memory;
                    r.line = line + 1;
                    return r;
                }
                buf.data = p;
                buf.size *= 2;
            }
            const std::size_t want =
                static_cast<std::size_t>(std::min<long long>(buf.size - have, end - at));
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = pread(fd, buf.data + have + got, want - got, at + got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    r.outcome = Outcome::unreadable;
                    return r;
                }
                if (n == 0) {
                    r.outcome = Outcome::changed;
                    return r;
                }
                got += static_cast<std::size_t>(n);
            }
            have += got;
            at += static_cast<long long>(got);
        }
        const char* p = buf.data;
        const char* e = buf.data + have;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', e - p));
            if (nl == nullptr && (at < end || p == e))
                break;
            if (nl == nullptr) {
                // Only the file's last line may lack its line feed, and only
                // while nothing has been added to it.
                char more;
                if (!last || pread(fd, &more, 1, end) != 0) {
                    r.outcome = Outcome::changed;
                    return r;
                }
            }
            const char* le = nl != nullptr ? nl : e;
            line++;
            if (!is_blank_line(p, le)) {
                if (done == records) {
                    if (last)
                        break;  // past the count: left unread, as the serial reader does
                    r.outcome = Outcome::changed;
                    return r;
                }
                const int i = row + static_cast<int>(done);
                bool good = false;
                try {
                    good = parse_record(p, le, d, matrix[i], &labels[i], nextra,
                                        extra != nullptr ? extra[i] : nullptr);
                } catch (const std::bad_alloc&) {
                    r.outcome = Outcome::no_token_memory;
                    r.line = line;
                    return r;
                }
                if (!good) {
                    r.outcome = Outcome::bad_record;
                    r.line = line;
                    return r;
                }
                if (labels[i] > r.maximum)
                    r.maximum = labels[i];
                done++;
            }
            p = nl != nullptr ? nl + 1 : e;
            if (last && done == records)
                return r;
        }
        have = static_cast<std::size_t>(e - p);
        std::memmove(buf.data, p, have);
        if (at >= end && have == 0)
            break;
    }
    if (done != records)
        r.outcome = Outcome::changed;
    return r;
}

// read_records with the conversion shared out over the stretches a threaded
// count left in vs: each thread converts whole stretches, as it comes to them,
// into the rows their counts give them. The first failure in file order is the
// one reported, so the messages are those of the serial reader; where the file
// no longer matches its count, the serial reader reads it all again. False:
// the conversion did not start (no memory for the buffers).
bool read_records_parallel(VectorStream& vs, float** matrix, float** extra, int* labels, int d,
                           long long nextra, Workers& team, int* maximum) {
    const int fd = fileno(vs.fp);
    const std::vector<RecordStretch>& st = vs.stretches;
    const long long n = static_cast<long long>(st.size());
    std::vector<int> first_row(st.size());
    std::vector<long long> first_line(st.size());
    long long longest = 0;
    {
        long long rows = 0;
        long long lines = vs.line;
        for (long long s = 0; s < n; s++) {
            first_row[s] = static_cast<int>(rows);
            first_line[s] = lines;
            rows += st[s].records;
            lines += st[s].feeds;
            const long long end = s + 1 < n ? st[s + 1].begin : vs.stretches_end;
            longest = std::max(longest, end - st[s].begin);
        }
    }
    // (Tests that force every split get small buffers, shorter than a line.)
    const std::size_t size =
        share_floor(kPieceBytes) == 1
            ? 64
            : static_cast<std::size_t>(std::min<long long>(kPieceBytes, longest + 1));
    const int parts = team.size();
    std::vector<ReadBuffer> buf(static_cast<std::size_t>(parts));
    for (ReadBuffer& b : buf) {
        b.data = static_cast<char*>(std::malloc(size));
        if (b.data == nullptr)
            return false;
        b.size = size;
    }
    std::vector<StretchResult> result(st.size());
    std::atomic<long long> next{0};
    team.run(parts, [&](int t) {
        for (long long s; (s = next.fetch_add(1)) < n;) {
            const long long end = s + 1 < n ? st[s + 1].begin : vs.stretches_end;
            result[s] = read_stretch(fd, st[s].begin, end, s + 1 == n, first_row[s], st[s].records,
                                     first_line[s], buf[t], matrix, extra, labels, d, nextra);
        }
    });
    int most = -1;
    for (long long s = 0; s < n; s++) {
        const StretchResult& r = result[s];
        switch (r.outcome) {
            case Outcome::good:
                most = std::max(most, r.maximum);
                continue;
            case Outcome::changed:
                return false;
            case Outcome::unreadable:
                read_failed(vs);
            case Outcome::bad_record:
                vs.line = r.line;
                bad_record(vs, d);
            case Outcome::no_line_memory:
                allo_detail::release_reserve();
                cb_fail(1, "ERROR: %s: line %lld: out of memory for the line buffer\n", vs.name,
                        r.line);
            case Outcome::no_token_memory:
                allo_detail::release_reserve();
                cb_fail(1, "ERROR: %s: line %lld: out of memory for a number token\n", vs.name,
                        r.line);
        }
    }
    *maximum = most;
    return true;
}

// Whether vs holds the stretches of a threaded count from where it stands now,
// for count records.
bool has_stretches(VectorStream& vs, int count) {
    if (vs.stretches.empty() || vs.stretches_at < 0 || std::ftell(vs.fp) != vs.stretches_at)
        return false;
    long long total = 0;
    for (const RecordStretch& s : vs.stretches)
        total += s.records;
    return total == count;
}

int read_records(VectorStream& vs, float** matrix, float** extra, int* labels, int count, int d,
                 long long nextra, Workers* team) {
    int maximum = -1;
    if (team != nullptr && team->size() > 1 && kFastPaths && has_stretches(vs, count)) {
        const long long line = vs.line;
        if (read_records_parallel(vs, matrix, extra, labels, d, nextra, *team, &maximum)) {
            std::fclose(vs.fp);
            vs.fp = nullptr;
            return maximum;
        }
        // The file changed since it was counted: read as it is now, from the start.
        maximum = -1;
        vs.line = line;
        if (std::fseek(vs.fp, vs.stretches_at, SEEK_SET) != 0)
            read_failed(vs);
    }
    if (count > 0) {
        LineReader reader(vs);
        for (int i = 0; i < count; i++) {
            const char* b;
            const char* e;
            do {
                // A file that lost lines since it was counted is malformed where it ends.
                if (!reader.next(&b, &e))
                    bad_record(vs, d);
            } while (is_blank_line(b, e));
            bool good = false;
            try {
                good = parse_record(b, e, d, matrix[i], &labels[i], nextra,
                                    extra != nullptr ? extra[i] : nullptr);
            } catch (const std::bad_alloc&) {
                allo_detail::release_reserve();
                // The only allocation there is the copy of a number token for strtof.
                cb_fail(1, "ERROR: %s: line %lld: out of memory for a number token\n", vs.name,
                        vs.line);
            }
            if (!good)
                bad_record(vs, d);
            if (labels[i] > maximum)
                maximum = labels[i];
        }
    }
    std::fclose(vs.fp);
    vs.fp = nullptr;
    return maximum;
}

}  // namespace

bool is_blank_line(const char* b, const char* e) {
    return skip_blank(b, e) == e;
}

bool parse_float_ref(const char* b, const char* e, float* out) {
    if (b == e)
        return false;
    // strtof needs a terminated copy; only a long token needs the heap.
    char small[64];
    std::string large;
    const std::size_t n = static_cast<std::size_t>(e - b);
    char* token = small;
    if (n >= sizeof small) {
        large.assign(b, e);
        token = &large[0];
    } else {
        std::memcpy(small, b, n);
        small[n] = '\0';
    }
    char* end = nullptr;
    float v = std::strtof(token, &end);
    if (end != token + n)
        return false;
    *out = v;
    return true;
}

bool parse_float(const char* b, const char* e, float* out) {
    if (quick_float(b, e, out) == e)
        return true;
    if (plain_decimal(b, e)) {
        float v;
        auto res = std::from_chars(b, e, v, std::chars_format::general);
        if (res.ec == std::errc() && res.ptr == e) {
            *out = v;
            return true;
        }
    }
    // Out-of-range magnitudes, special forms and malformed tokens.
    return parse_float_ref(b, e, out);
}

bool parse_label(const char* b, const char* e, int* out) {
    bool negative = false;
    if (b < e && (*b == '+' || *b == '-')) {
        negative = *b == '-';
        b++;
    }
    if (b == e)
        return false;
    long long v = 0;
    for (const char* p = b; p < e; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_record(const char* b, const char* e, int d, float* row, int* label, long long nextra,
                  float* extra) {
    if (kFastPaths)
        return parse_record_fast(b, e, d, row, label, nextra, extra);
    return parse_record_plain(b, e, d, row, label, nextra, extra);
}

bool parse_record_plain(const char* b, const char* e, int d, float* row, int* label,
                        long long nextra, float* extra) {
    const char* p = skip_blank(b, e);
    for (int j = 0; j < d; j++) {
        const char* t = token_end(p, e);
        if (!parse_float_ref(p, t, &row[j]))
            return false;
        p = skip_blank(t, e);
    }
    const char* t = token_end(p, e);
    if (!parse_label(p, t, label))
        return false;
    p = skip_blank(t, e);
    for (long long j = 0; j < nextra; j++) {
        t = token_end(p, e);
        if (!parse_float_ref(p, t, &extra[j]))
            return false;
        p = skip_blank(t, e);
    }
    return p == e;
}

VectorStream open_vector_file(const char* name) {
    VectorStream vs;
    vs.name = name;
    vs.fp = std::fopen(name, "rt");
    if (vs.fp == nullptr) {
        if (errno == ENOMEM) {
            allo_detail::release_reserve();
            cb_fail(1, "ERROR: %s: out of memory for the input stream\n", name);
        }
        cb_fail(255, "open %s failed!\n", name);
    }
    return vs;
}

int read_header(VectorStream& vs) {
    // Read character by character up to the header's line end, so the stream
    // stands at the first record line afterwards and the counting pass starts
    // there. A header that already fails is reported without reading further.
    bool in_line = false;  // a non-blank character was seen on the current line
    bool ended = false;    // the header token is complete
    bool good = true;
    bool negative = false;
    bool digits = false;
    long long value = 0;
    long long line = vs.line + 1;
    for (;;) {
        int c = std::getc(vs.fp);
        if (c == EOF) {
            // A stream that opens but cannot be read, such as a directory.
            if (std::ferror(vs.fp))
                read_failed(vs);
            break;
        }
        if (c == '\n') {
            if (in_line)
                break;
            line++;
            continue;
        }
        char ch = static_cast<char>(c);
        if (is_blank_char(ch)) {
            if (in_line)
                ended = true;
            continue;
        }
        if (ended) {
            good = false;
        } else if (!in_line && (ch == '+' || ch == '-')) {
            negative = ch == '-';
        } else if (ch >= '0' && ch <= '9') {
            digits = true;
            value = value * 10 + (ch - '0');
            if (value > INT_MAX)
                good = false;
        } else {
            good = false;
        }
        in_line = true;
        if (!good)
            break;
    }
    vs.line = line;
    if (!good || !digits || negative || value < 1) {
        cb_fail(255,
                "ERROR: %s: line %lld: the first line must hold the dimension, an integer of 1 "
                "or more\n",
                vs.name, line);
    }
    return static_cast<int>(value);
}

int get_data(VectorStream& vs, float** matrix, int* labels, int count, int d, Workers* team) {
    return read_records(vs, matrix, nullptr, labels, count, d, 0, team);
}

int get_unlabelled(VectorStream& vs, float** matrix, int count, int d) {
    if (count > 0) {
        LineReader reader(vs);
        for (int i = 0; i < count; i++) {
            const char* b;
            const char* e;
            bool good = true;
            do {
                good = reader.next(&b, &e);
            } while (good && is_blank_line(b, e));
            const char* p = good ? skip_blank(b, e) : e;
            for (int j = 0; good && j < d; j++) {
                const char* t = token_end(p, e);
                good = kFastPaths ? parse_float(p, t, &matrix[i][j])
                                  : parse_float_ref(p, t, &matrix[i][j]);
                p = skip_blank(t, e);
            }
            if (!good || p != e) {
                std::fclose(vs.fp);
                vs.fp = nullptr;
                cb_fail(255, "ERROR: %s: line %lld: expected %d numbers\n", vs.name, vs.line, d);
            }
        }
    }
    std::fclose(vs.fp);
    vs.fp = nullptr;
    return count;
}

int load_GMM(VectorStream& vs, float** matrix, float** extra, int* labels, int count, int d,
             Workers* team) {
    return read_records(vs, matrix, extra, labels, count, d, d + 1LL, team);
}
