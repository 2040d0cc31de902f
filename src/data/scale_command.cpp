#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/numeric.h"
#include "base/threads.h"
#include "data/commands.h"
#include "data/data_files.h"
#include "driver/progress.h"
#include "store/file_clash.h"

namespace cbdata {
namespace {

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

// Left unfinished: the caller finishes and closes it with the data file.
void write_params(Writer& w, const ScaleParams& p) {
    append_header(w.buffer(), static_cast<int>(p.mean.size()));
    char line[128];
    for (std::size_t k = 0; k < p.mean.size(); k++) {
        std::snprintf(line, sizeof line, "%.17g %.17g\n", p.mean[k], p.sd[k]);
        w.buffer() += line;
    }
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
        if (static_cast<long long>(p.mean.size()) >= expected)
            cb_fail(255, "ERROR: %s: line %lld: more lines than the dimension %lld\n", name, line,
                    expected);
        // Where the line goes wrong: a NUL would end the C string early.
        const char* s = row.c_str();
        auto bad = [&](const char* at, const char* what) {
            cb_fail(255, "ERROR: %s: line %lld, column %lld: %s\n", name, line,
                    static_cast<long long>(at - s) + 1, what);
        };
        const std::size_t nul = row.find('\0');
        if (nul != std::string::npos)
            bad(s + nul, "a NUL byte");
        char* end = nullptr;
        const double mean = std::strtod(s, &end);
        if (end == s || !std::isfinite(mean))
            bad(s, "expected a finite mean");
        if (*end != ' ')
            bad(end, "expected one blank between the mean and the standard deviation");
        const char* t = end + 1;
        const double sd = std::strtod(t, &end);
        if (end == t || !std::isfinite(sd) || sd < 0)
            bad(t, "expected a finite standard deviation of 0 or more");
        if (*end != '\0')
            bad(end, "text after the standard deviation");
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

}  // namespace

int run_scale(const ScaleOptions& opt, const char* in, const char* out) {
    const char* save = opt.save;
    const char* use = opt.use;
    const int threads = worker_threads();
    refuse_file_clashes({in, use}, {save, out});
    Workers team(threads);
    DatFile f(in, opt.unlabelled, threads);
    require_finite(f);
    const ScaleParams p = save != nullptr ? fit_scale(f) : read_params(use, f.dim, f.name);
    require_finite_result(f, p, save != nullptr ? save : use);
    ProgressLine progress;
    progress_start_terminal(progress, "cbdata");
    ProgressScope erase_at_end(progress);
    // The parameters and the data file are a set: both in full before either
    // replaces its target, so a failure never leaves new parameters beside the
    // old data file they did not make.
    std::unique_ptr<Writer> params;
    if (save != nullptr) {
        params = std::make_unique<Writer>(save);
        write_params(*params, p);
    }
    Writer w(out);
    append_header(w.buffer(), f.dim);
    // Rows [first, last) scaled and formatted into text.
    auto scale_rows = [&](int first, int last, std::string& text) {
        text.clear();
        std::vector<float> row(static_cast<std::size_t>(f.dim));
        for (int i = first; i < last; i++) {
            for (int k = 0; k < f.dim; k++)
                row[k] = scaled(f.rows[i][k], p, k);
            append_record(text, row.data(), f.dim, f.labels[i], f.labelled);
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
    if (params != nullptr)
        params->finish();
    w.finish();
    if (params != nullptr)
        params->close();
    w.close();
    return 0;
}

}  // namespace cbdata
