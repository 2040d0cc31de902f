// cbdata's CSV reading: the whole text in memory, RFC 4180 records split in
// place, the delimiter detected, and the checks every field passes.
#ifndef CBTRAIN_DATA_CSV_READ_H
#define CBTRAIN_DATA_CSV_READ_H

#include <emmintrin.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace cbdata {

// Bytes of zeros after a text in memory: numbers are read and copied 16 bytes
// at a time.
constexpr std::size_t kSlack = 64;

// A whole input file in memory with slack bytes of zeros after it, changeable
// in place: a private mapping of a regular file (no copy, and pages change only
// where they are written), else a copy read from the stream ("-": standard
// input).
class InputText {
  public:
    InputText(const char* name, std::size_t slack);
    ~InputText();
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
    // The fields of the next record that is not blank (0 at the end), the
    // buffer left as it is.
    std::size_t peek_fields() const {
        CsvReader ahead = *this;
        ahead.unescape_ = false;
        std::vector<Field> fields;
        return ahead.next(fields) ? fields.size() : 0;
    }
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
    void read_record(std::vector<Field>& fields);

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
bool numeric_field(const Field& f, const char** b, const char** e, float* v);

// A plain decimal, [+-]digits[.digits] (a digit somewhere) of at most 30
// characters: strtof takes all of it and its value is finite, so the program's
// reader accepts it as it stands, no conversion needed.
inline bool plain_finite(const char* b, const char* e) {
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
// line: the number of the text's first line, for messages; when none splits
// the records, fallback, or (0) an error.
char detect_delimiter(const char* name, char* b, char* e, long long line = 1, char fallback = 0);

// A NUL byte is no part of a label or a number, and would cut them short
// wherever they are read as C strings: the first one is named by its line and
// the column of the field holding it.
void refuse_nul(const char* name, char* b, char* e, char delim, long long line = 1);

}  // namespace cbdata

#endif
