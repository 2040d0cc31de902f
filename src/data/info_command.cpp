/*
 * Prints a report on one vector file: its size, how many vectors each class has, the range and
 * mean of each component, and the lines holding values that are not finite. The pass over the
 * components also marks the rows with such values, and the list at the end is made from those
 * marks. All text is gathered in one string and written last, so a file that cannot be read leaves
 * no partial report.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/numeric.h"
#include "base/threads.h"
#include "data/commands.h"
#include "data/data_files.h"

namespace cbdata {
namespace {

// The attribute has the compiler check the arguments against the format as it does for printf: the
// format is parameter 1, the values start at 2.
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

}  // namespace

int run_info(const char* in, bool unlabelled) {
    DatFile f(in, unlabelled, worker_threads());
    std::string r;
    r += formatted("file: %s\ndimension: %d\nvectors: %d\n", f.name, f.dim, f.count);
    // Without labels in the file the stored ones are mere zeros, so the class table and its notes
    // are left out.
    if (f.labelled) {
        std::vector<int> labels(f.labels, f.labels + f.count);
        // Sorting a copy leaves f.labels in row order and brings equal labels together, so one
        // pass counts them: 3, 1, 3 becomes 1, 3, 3 and then the pairs (1, 1) and (3, 2).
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
            // Both sequences ascend, so next never moves back. Labels 0, 2 and 5 give 3 missing
            // classes: 1, 3 and 4. The cap ends the loop at a million gaps, however large the
            // largest label is.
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
            // The first finite value sets both bounds; starting from 0 alone would report a
            // maximum of 0 for a component that is negative throughout.
            if (n == 0 || v < lo)
                lo = v;
            if (n == 0 || v > hi)
                hi = v;
            sum += v;
            n++;
        }
        // Without a finite value there is no range, and the mean would divide by zero.
        if (n == 0)
            r += formatted("%9d  -  -  -\n", k + 1);
        else
            r += formatted("%9d  %s  %s  %.9g\n", k + 1, float_text(lo).c_str(),
                           float_text(hi).c_str(), static_cast<double>(sum / n));
    }
    std::vector<int> flagged;
    // Going through the rows in order gives the ascending indices record_lines asks for, and
    // lines[j] then belongs to flagged[j].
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

}  // namespace cbdata
