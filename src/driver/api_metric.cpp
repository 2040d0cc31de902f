// The library's exact code counts, learnt metrics and class probabilities.
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/sink.h"
#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "driver/api_detail.h"
#include "lbg/lbg_exact.h"
#include "search/metric.h"
#include "store/allo_arr.h"
#include "store/metric_file.h"
#include "store/out_file.h"

namespace cbtrain {

VectorSet design_exact(const VectorView& data, const Settings& settings, const Sink& sink) {
    const int codes = settings.codes;
    if (codes < 1)
        cb_fail(1, "ERROR: -c needs 1 or more code vectors per class\n");
    const int classes = largest_label(data.labels, data.count);
    float** rows = const_cast<float**>(data.rows);  // read only
    // Every class's rows in data order, one class after another.
    std::vector<long long> start(static_cast<std::size_t>(classes > 0 ? classes : 0) + 2, 0);
    for (int t = 0; t < data.count; t++)
        if (data.labels[t] >= 1)
            start[static_cast<std::size_t>(data.labels[t]) + 1]++;
    for (int c = 1; c <= classes; c++)
        start[c + 1] += start[c];
    Owned1D<float*> by_class(data.count, "OneClass");
    {
        std::vector<long long> at(start.begin(), start.end());
        for (int t = 0; t < data.count; t++)
            if (data.labels[t] >= 1)
                by_class[at[data.labels[t]]++] = rows[t];
    }
    // What each class gets: codes, or its distinct vectors when it has fewer.
    Owned1D<int> first(codes, "Distinct");
    std::vector<int> gets(static_cast<std::size_t>(classes > 0 ? classes : 0) + 1, 0);
    long long total = 0;
    for (int c = 1; c <= classes; c++) {
        const int nvec = static_cast<int>(start[c + 1] - start[c]);
        gets[c] = distinct_rows(by_class + start[c], nvec, data.dim, codes, nullptr);
        total += gets[c];
    }
    Owned2D<float> OneBook(codes, data.dim, "OneBook");
    VectorSet book(total, data.dim, "CodeBook", "CodeClass");
    Workers team(resolve_threads(settings.threads));
    long long row = 0;
    for (int c = 1; c <= classes; c++) {
        float** own = by_class + start[c];
        const int nvec = static_cast<int>(start[c + 1] - start[c]);
        if (gets[c] < codes) {
            sink_printf(sink,
                        "warning: class %d has %d distinct training vectors, fewer than %d: "
                        "it gets %d code vectors\n",
                        c, gets[c], codes, gets[c]);
            distinct_rows(own, nvec, data.dim, codes, first);
            for (int i = 0; i < gets[c]; i++)
                std::memcpy(OneBook[i], own[first[i]], sizeof(float) * data.dim);
        } else {
            if (settings.verbose)
                sink_printf(sink, "VQLBG for class %d\n", c);
            sink_progress(sink, "design", c, classes, c - 1, classes);
            exact_codebook(OneBook, own, codes, nvec, data.dim, settings.verbose, sink, c, classes,
                           &team);
        }
        for (int i = 0; i < gets[c]; i++, row++) {
            std::memcpy(book.rows[row], OneBook[i], sizeof(float) * data.dim);
            book.labels[row] = c;
            book.max_label = c;
        }
    }
    if (classes > 0)
        sink_progress(sink, "design", classes, classes, classes, classes);
    return book;
}

Metric read_metric(const char* path) {
    std::FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr)
        cb_fail(255, "open %s failed!\n", path);
    std::string text;
    char buf[1 << 16];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, got);
    const bool failed = std::ferror(fp) != 0;
    std::fclose(fp);
    if (failed)
        cb_fail(255, "open %s failed!\n", path);
    return parse_metric(text, path);
}

void write_metric(const char* path, const Metric& metric) {
    check_metric(metric, metric.dim);
    const std::string text = metric_text(metric);
    OutFile f;
    out_open_checked(f, path);
    out_printf(f, "%s", text.c_str());
    out_close_checked(f, path);
}

}  // namespace cbtrain
