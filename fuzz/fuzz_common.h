// Shared by the fuzz targets: standard error captured per input, and a plain reference reader of
// the vector-file format that the program's reader is checked against.
#ifndef CBTRAIN_FUZZ_FUZZ_COMMON_H
#define CBTRAIN_FUZZ_FUZZ_COMMON_H

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"

namespace fuzz {

// Any broken expectation is a finding: report it and abort, so libFuzzer keeps
// the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stdout, "FUZZ CHECK FAILED: %s\n%s\n", what, detail.c_str());
    std::fflush(stdout);
    std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = "") {
    if (!ok)
        fail(what, detail);
}

// Collects everything the program writes to standard error while it lives.
// libFuzzer and the sanitizers keep their own handles on the real stream.
class StderrCapture {
  public:
    StderrCapture() : saved_(stderr) {
        FILE* mem = open_memstream(&buf_, &len_);
        if (mem == nullptr)
            fail("open_memstream");
        stderr = mem;
    }
    ~StderrCapture() { finish(); }
    const std::string& text() {
        finish();
        return text_;
    }

  private:
    void finish() {
        if (saved_ == nullptr)
            return;
        std::fclose(stderr);
        stderr = saved_;
        saved_ = nullptr;
        text_.assign(buf_, len_);
        std::free(buf_);
        buf_ = nullptr;
    }
    FILE* saved_;
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::string text_;
};

inline std::string header_message(const char* name, long long line) {
    char buf[4096];
    std::snprintf(buf, sizeof buf,
                  "ERROR: %s: line %lld: the first line must hold the dimension, an integer "
                  "of 1 or more\n",
                  name, line);
    return buf;
}

inline std::string record_message(const char* name, long long line, int d) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, "ERROR: %s: line %lld: expected %d numbers and a class label\n",
                  name, line, d);
    return buf;
}

// ---- Reference reader: the format rules written out plainly, one line at a time.

inline bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline std::vector<std::string> tokens_of(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            i++;
        std::size_t start = i;
        while (i < line.size() && !blank(line[i]))
            i++;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Optional sign and decimal digits; false when outside [lo, hi].
inline bool ref_integer(const std::string& t, long long lo, long long hi, long long* out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        i++;
    }
    if (i == t.size())
        return false;
    long long v = 0;
    for (; i < t.size(); i++) {
        if (t[i] < '0' || t[i] > '9')
            return false;
        v = v * 10 + (t[i] - '0');
        if (v > (1LL << 40))
            v = 1LL << 40;  // far outside any accepted range; stop growing
    }
    if (negative)
        v = -v;
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

inline bool ref_float(const std::string& t, float* out) {
    char* end = nullptr;
    float v = std::strtof(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size())
        return false;
    *out = v;
    return true;
}

struct RefFile {
    enum Outcome { kOk, kBadHeader, kBadRecord } outcome = kOk;
    long long error_line = 0;
    int d = 0;
    int count = 0;       // record lines after the header
    int max_label = -1;  // largest label, -1 when none is above -1
    std::vector<float> values;
    std::vector<int> labels;
    std::vector<float> extra;
};

// gmm: each record carries d + 1 further numbers after its label.
inline RefFile ref_read(const std::string& bytes, bool gmm) {
    RefFile r;
    std::vector<std::string> lines;  // the piece after the last line feed included
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = bytes.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, nl - start));
        start = nl + 1;
    }
    std::size_t i = 0;
    while (i < lines.size() && tokens_of(lines[i]).empty())
        i++;
    if (i == lines.size()) {
        r.outcome = RefFile::kBadHeader;
        r.error_line = static_cast<long long>(lines.size());
        return r;
    }
    std::vector<std::string> head = tokens_of(lines[i]);
    long long d = 0;
    if (head.size() != 1 || !ref_integer(head[0], 1, INT_MAX, &d)) {
        r.outcome = RefFile::kBadHeader;
        r.error_line = static_cast<long long>(i) + 1;
        return r;
    }
    r.d = static_cast<int>(d);
    std::vector<std::size_t> records;
    for (std::size_t j = i + 1; j < lines.size(); j++)
        if (!tokens_of(lines[j]).empty())
            records.push_back(j);
    r.count = static_cast<int>(records.size());
    const std::size_t nextra = gmm ? static_cast<std::size_t>(d) + 1 : 0;
    for (std::size_t j : records) {
        std::vector<std::string> t = tokens_of(lines[j]);
        bool ok = t.size() == static_cast<std::size_t>(d) + 1 + nextra;
        std::vector<float> row(ok ? d : 0), more(ok ? nextra : 0);
        long long label = 0;
        for (std::size_t k = 0; ok && k < static_cast<std::size_t>(d); k++)
            ok = ref_float(t[k], &row[k]);
        ok = ok && ref_integer(t[d], INT_MIN, INT_MAX, &label);
        for (std::size_t k = 0; ok && k < nextra; k++)
            ok = ref_float(t[d + 1 + k], &more[k]);
        if (!ok) {
            r.outcome = RefFile::kBadRecord;
            r.error_line = static_cast<long long>(j) + 1;
            return r;
        }
        r.values.insert(r.values.end(), row.begin(), row.end());
        r.extra.insert(r.extra.end(), more.begin(), more.end());
        r.labels.push_back(static_cast<int>(label));
        if (label > r.max_label)
            r.max_label = static_cast<int>(label);
    }
    return r;
}

}  // namespace fuzz

#endif
