#include "store/get_data.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/allo_arr.h"

namespace {

// Hands out the lines of a stream from one large buffer, so that conversion is a
// single pass with no per-number stream call. A line longer than the buffer
// grows it.
class LineReader {
  public:
    explicit LineReader(VectorStream& vs) : vs_(vs), buf_(1 << 20) {}

    // The next line without its line feed; false at the end of the file.
    bool next(const char** b, const char** e) {
        for (;;) {
            const char* nl =
                static_cast<const char*>(std::memchr(buf_.data() + pos_, '\n', end_ - pos_));
            if (nl != nullptr) {
                *b = buf_.data() + pos_;
                *e = nl;
                pos_ = nl - buf_.data() + 1;
                vs_.line++;
                return true;
            }
            if (eof_) {
                if (pos_ == end_)
                    return false;
                *b = buf_.data() + pos_;
                *e = buf_.data() + end_;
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
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == buf_.size())
            buf_.resize(buf_.size() * 2);
        std::size_t got = std::fread(buf_.data() + end_, 1, buf_.size() - end_, vs_.fp);
        end_ += got;
        if (got == 0) {
            if (std::ferror(vs_.fp))
                read_failed(vs_);
            eof_ = true;
        }
    }

    VectorStream& vs_;
    std::vector<char> buf_;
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

[[noreturn]] void bad_record(const VectorStream& vs, int d) {
    std::fprintf(stderr, "ERROR: %s: line %lld: expected %d numbers and a class label\n", vs.name,
                 vs.line, d);
    cb_exit(255);
}

int read_records(VectorStream& vs, float** matrix, float** extra, int* labels, int count, int d,
                 long long nextra) {
    int maximum = -1;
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
            if (!parse_record(b, e, d, matrix[i], &labels[i], nextra,
                              extra != nullptr ? extra[i] : nullptr))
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
    std::string token(b, e);
    char* end = nullptr;
    float v = std::strtof(token.c_str(), &end);
    if (end != token.c_str() + token.size())
        return false;
    *out = v;
    return true;
}

bool parse_float(const char* b, const char* e, float* out) {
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
    const char* p = skip_blank(b, e);
    for (int j = 0; j < d; j++) {
        const char* t = token_end(p, e);
        if (!parse_float(p, t, &row[j]))
            return false;
        p = skip_blank(t, e);
    }
    const char* t = token_end(p, e);
    if (!parse_label(p, t, label))
        return false;
    p = skip_blank(t, e);
    for (long long j = 0; j < nextra; j++) {
        t = token_end(p, e);
        if (!parse_float(p, t, &extra[j]))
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
        std::fprintf(stderr, "open %s failed!\n", name);
        cb_exit(255);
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
        // A stream that opens but cannot be read, such as a directory, holds no
        // header.
        if (c == EOF)
            break;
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
        std::fprintf(
            stderr,
            "ERROR: %s: line %lld: the first line must hold the dimension, an integer of 1 "
            "or more\n",
            vs.name, line);
        cb_exit(255);
    }
    return static_cast<int>(value);
}

int get_data(VectorStream& vs, float** matrix, int* labels, int count, int d) {
    return read_records(vs, matrix, nullptr, labels, count, d, 0);
}

int load_GMM(VectorStream& vs, float** matrix, float** extra, int* labels, int count, int d) {
    return read_records(vs, matrix, extra, labels, count, d, d + 1LL);
}
