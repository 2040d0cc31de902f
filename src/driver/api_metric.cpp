// The library's exact code counts, learnt metrics and class probabilities.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/sink.h"
#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "driver/api_detail.h"
#include "driver/cbtrain.h"
#include "lbg/lbg_engi.h"
#include "lbg/lbg_exact.h"
#include "search/metric.h"
#include "search/proba.h"
#include "store/allo_arr.h"
#include "store/file_clash.h"
#include "store/metric_file.h"
#include "store/out_file.h"
#include "store/reread.h"

namespace {

// The dimensions are compared first, so the one passed on to check_metric stands for the codebook
// and the data alike. An empty codebook gets through here; callers that need a nearest code vector
// call check_codes as well.
void check_model(const cbtrain::VectorSet& codebook, const cbtrain::Metric& metric,
                 const cbtrain::VectorView& data) {
    if (codebook.dim != data.dim)
        cb_fail(255, "ERROR: CodeDim != DataDim\n");
    check_metric(metric, codebook.dim);
}

void check_codes(const cbtrain::VectorSet& codebook) {
    if (codebook.count == 0)
        cb_fail(255, "ERROR: no code vectors to classify with\n");
}

// Looks only at the two weight tables, not at the temperature: a metric with both empty takes the
// plain Euclidean routines even when it carries a temperature.
bool euclidean(const cbtrain::Metric& metric) {
    return metric.lambda.empty() && metric.omega.empty();
}

// The gaps of every vector to every class of the codebook.
struct Gaps {
    int classes = 0;
    std::vector<int> labels;  // of the columns
    // One cell per vector and class, data.count * classes in all.
    Owned1D<double> gaps;
    Owned1D<int> predicted;
};

// Turns the codebook's labels, which may have holes and come in any order, into dense columns 0 ..
// classes - 1 in increasing label order. Code labels 5, 2, 5 give labels {2, 5}, classes 2 and
// column {1, 0, 1}.
Gaps class_gaps_of(const cbtrain::VectorSet& codebook, const cbtrain::Metric& metric,
                   const cbtrain::VectorView& data, Workers& team) {
    Gaps g;
    // Room for the worst case, a label of its own for every code vector. It is cut to the real
    // number below, before the binary searches run: spare zeros at the end would break the order
    // they rely on.
    g.labels.resize(static_cast<std::size_t>(codebook.count));
    g.classes = cbtrain::codebook_classes(codebook, g.labels.data());
    g.labels.resize(static_cast<std::size_t>(g.classes));
    std::vector<int> column(static_cast<std::size_t>(codebook.count));
    for (int i = 0; i < codebook.count; i++)
        column[i] = static_cast<int>(
            std::lower_bound(g.labels.begin(), g.labels.end(), codebook.labels[i]) -
            g.labels.begin());
    // A product beyond memory fails the allocation with its message.
    const long long cells = static_cast<long long>(data.count) * g.classes;
    g.gaps = Owned1D<double>(cells, "Gaps");
    g.predicted = Owned1D<int>(data.count, "Predicted");
    if (euclidean(metric))
        class_gaps_euclidean(codebook.rows, column.data(), codebook.count, g.classes,
                             const_cast<float**>(data.rows), data.count, data.dim, g.gaps,
                             g.predicted, &team);
    else
        class_gaps(metric_ref(metric), codebook.rows, column.data(), codebook.count, g.classes,
                   data.rows, data.count, g.gaps, g.predicted, &team);
    return g;
}

// A file no reader would take back is not written.
void refuse_zero_metric(const cbtrain::Metric& metric) {
    // A null result means there is nothing to refuse; otherwise the returned text becomes the
    // error message.
    if (const char* zero = zero_metric(metric))
        cb_fail(255, "ERROR: %s\n", zero);
}

}  // namespace

namespace cbtrain {

// Groups the rows by class, settles how many code vectors each class gets, then takes one of two
// ways: all classes at once through design, or class after class. Only the second can deal with a
// class that has fewer distinct vectors than codes.
VectorSet design_exact(const VectorView& data, const Settings& settings, const Sink& sink) {
    const int codes = settings.codes;
    if (codes < 1)
        cb_fail(1, "ERROR: -c needs 1 or more code vectors per class\n");
    const int classes = largest_label(data.labels, data.count);
    float** rows = const_cast<float**>(data.rows);  // read only
    // Every class's rows in data order, one class after another.
    std::vector<long long> start(static_cast<std::size_t>(classes > 0 ? classes : 0) + 2, 0);
    // Each vector is counted one slot above its label, so that after the running sum class c lies
    // in [start[c], start[c + 1]). Labels 1, 2, 1, 3 count as start[2] = 2, start[3] = 1, start[4]
    // = 1, which sum to 2, 3, 4: class 1 has places 0 and 1, class 2 place 2, class 3 place 3.
    // Labels below 1 are left out.
    for (int t = 0; t < data.count; t++)
        if (data.labels[t] >= 1)
            start[static_cast<std::size_t>(data.labels[t]) + 1]++;
    for (int c = 1; c <= classes; c++)
        start[c + 1] += start[c];
    // Pointers into the caller's rows, not copies, so data must outlive the design. With labels
    // below 1 in the data, the last places stay unfilled and no class's range reaches them.
    Owned1D<float*> by_class(data.count, "OneClass");
    {
        // A second copy of the starts moves on as rows are placed; start itself must stay as it
        // is, for it bounds the classes in all that follows.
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
        // The null last argument asks for the count alone; the positions of the distinct rows are
        // fetched later, for the classes that need them.
        gets[c] = distinct_rows(by_class + start[c], nvec, data.dim, codes, nullptr);
        total += gets[c];
    }
    // With every class whole, the program's design of all classes (its threads
    // design classes side by side) up to the power of two, then the single
    // splits class after class. Its lines and progress reports would come in
    // another order, so a run that shows them designs class after class.
    bool whole = classes > 0;
    // One class short of codes, including a label with no vectors at all, sends the whole design
    // down the class after class way, since the fast way assumes exactly codes rows per class.
    for (int c = 1; c <= classes; c++)
        whole = whole && gets[c] == codes;
    const int reached = reached_count(codes);
    const bool at_once =
        whole && (reached == codes || (settings.verbose == 0 && sink.progress == nullptr));
    VectorSet programs;
    if (at_once) {
        // Only the number of codes differs from the caller's settings, so threads and verbosity
        // hold for this first stage too.
        Settings upto = settings;
        upto.codes = reached;
        programs = design(data, upto, sink);
        if (reached == codes)
            return programs;
        // The classes' single splits side by side, each on one thread (a
        // Lloyd iteration's result does not depend on the threads it runs on).
        VectorSet book(total, data.dim, "CodeBook", "CodeClass");
        Workers team(resolve_threads(settings.threads));
        // Each part reads shared data but writes only its own codes rows and labels of book, so no
        // lock is needed.
        team.run(classes, [&](int part) {
            const int c = part + 1;
            // The two books have different strides. With reached 4 and codes 6, class 3 (part 2)
            // is read from row 8 of programs and written from row 12 of book.
            float** rows_of_c = book.rows + static_cast<long long>(part) * codes;
            for (int i = 0; i < reached; i++)
                std::memcpy(rows_of_c[i], programs.rows[static_cast<long long>(part) * reached + i],
                            sizeof(float) * data.dim);
            // Carries on from the reached rows just copied to the full codes, in place in book.
            // Verbosity is 0 and no team is passed, because this already runs on one of the team's
            // threads.
            exact_continue(rows_of_c, by_class + start[c], reached, codes,
                           static_cast<int>(start[c + 1] - start[c]), data.dim, 0, sink, c, classes,
                           nullptr);
            for (int i = 0; i < codes; i++)
                book.labels[static_cast<long long>(part) * codes + i] = c;
        });
        book.max_label = classes;
        return book;
    }
    Owned2D<float> OneBook(codes, data.dim, "OneBook");
    VectorSet book(total, data.dim, "CodeBook", "CodeClass");
    Workers team(resolve_threads(settings.threads));
    // Classes may get different numbers of rows here, so the place in book is a running count and
    // not (c - 1) * codes. With gets 4, 2, 4 class 2 fills rows 4 and 5, and class 3 starts at row
    // 6.
    long long row = 0;
    for (int c = 1; c <= classes; c++) {
        float** own = by_class + start[c];
        const int nvec = static_cast<int>(start[c + 1] - start[c]);
        if (gets[c] < codes) {
            sink_printf(sink,
                        "warning: class %d has %d distinct training vectors, fewer than %d: "
                        "it gets %d code vectors\n",
                        c, gets[c], codes, gets[c]);
            // The same search as in the count above, now storing the positions, relative to own,
            // of the distinct rows. Those vectors themselves become the class's code vectors, with
            // no training.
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
            // Set only along with a stored row, so a class that gets none does not raise it.
            book.max_label = c;
        }
    }
    if (classes > 0)
        sink_progress(sink, "design", classes, classes, classes, classes);
    return book;
}

Metric read_metric(const char* path) {
    return parse_metric(read_whole_file(path), path);
}

// Checks and text come before the file is opened, so a refused metric never touches path.
void write_metric(const char* path, const Metric& metric) {
    check_metric(metric, metric.dim);
    refuse_zero_metric(metric);
    const std::string text = metric_text(metric);
    OutFile f;
    out_open_checked(f, path);
    out_write(f, text.data(), text.size());
    out_close_checked(f, path);
}

// Writes codebook and metric as a pair: everything that can be refused is refused before either
// file is opened, and both are written and synced before either is closed.
void write_model(const char* code_path, const VectorSet& codebook, const char* metric_path,
                 const Metric& metric) {
    check_metric(metric, metric.dim);
    refuse_zero_metric(metric);
    refuse_file_clashes({}, {code_path, metric_path});
    const std::string text = metric_text(metric);
    // An output still open when a failure unwinds is abandoned: its temporary
    // file goes and its target stays as it was.
    OutFile code, met;
    out_open_checked(code, code_path);
    out_open_checked(met, metric_path);
    write_codebook_text(code, codebook.rows, codebook.labels, codebook.count, codebook.dim);
    out_write(met, text.data(), text.size());
    // Both syncs come before the first close, so a write error in either file shows while both can
    // still be abandoned.
    if (!out_sync(code))
        cb_fail(255, "write %s failed!\n", code_path);
    if (!out_sync(met))
        cb_fail(255, "write %s failed!\n", metric_path);
    // If this close fails, the codebook is still open and is abandoned with its target unchanged.
    out_close_checked(met, metric_path);
    out_close_checked(code, code_path);
}

// Fills out row by row, one row per vector and one column per code vector, so the caller provides
// data.count * codebook.count floats. With 3 code vectors, vector 2 against code 1 goes to out[7].
// An empty codebook writes nothing.
void metric_distances(const VectorSet& codebook, const Metric& metric, const VectorView& data,
                      float* out, int threads) {
    check_model(codebook, metric, data);
    const MetricRef m = metric_ref(metric);
    Workers team(resolve_threads(threads));
    const long long n = codebook.count;
    // The smallest share of vectors shrinks as the codebook grows: 255 code vectors give 65536 /
    // 256 = 256, and 100000 give 0, raised to 1. The + 1 keeps an empty codebook from dividing by
    // zero.
    team.for_chunks(data.count, share_floor(std::max<long long>(1, (1 << 16) / (n + 1))),
                    [&](long long begin, long long end) {
                        for (long long t = begin; t < end; t++)
                            for (long long i = 0; i < n; i++)
                                out[t * n + i] = static_cast<float>(
                                    metric_distance(m, codebook.rows[i], data.rows[t]));
                    });
}

void metric_classify(const VectorSet& codebook, const Metric& metric, const VectorView& data,
                     int* code_index, float* distance, int threads) {
    check_model(codebook, metric, data);
    check_codes(codebook);
    // Without weights the work goes to classify, before a second team of threads is set up here.
    if (euclidean(metric)) {
        classify(codebook, data, code_index, distance, threads);
        return;
    }
    const MetricRef m = metric_ref(metric);
    Workers team(resolve_threads(threads));
    team.for_chunks(
        data.count, share_floor(std::max<long long>(1, (1 << 16) / (codebook.count + 1))),
        [&](long long begin, long long end) {
            for (long long t = begin; t < end; t++) {
                // A local takes the distance, so metric_nearest has somewhere to write it even
                // when the caller passes null for distance.
                float d;
                const int i = metric_nearest(m, codebook.rows, codebook.count, data.rows[t], &d);
                if (code_index != nullptr)
                    code_index[t] = i;
                if (distance != nullptr)
                    distance[t] = d;
            }
        });
}

// Returns the number of distinct labels and, unless labels is null, writes them in increasing
// order; room for codebook.count of them is always enough. Labels 3, 1, 3 give 1, 3 and return 2.
// The increasing order is what lets class_gaps_of and fit_temperature search the result by halves.
int codebook_classes(const VectorSet& codebook, int* labels) {
    std::vector<int> all(codebook.labels, codebook.labels + codebook.count);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (labels != nullptr)
        std::copy(all.begin(), all.end(), labels);
    return static_cast<int>(all.size());
}

void class_probabilities(const VectorSet& codebook, const Metric& metric, const VectorView& data,
                         double* p, double* log_p, int threads) {
    check_model(codebook, metric, data);
    check_codes(codebook);
    // Written as a negation so that a NaN temperature is refused along with zero and negative
    // ones.
    if (!(metric.temperature > 0))
        cb_fail(255, "ERROR: the metric has no temperature to give class probabilities with\n");
    Workers team(resolve_threads(threads));
    const Gaps g = class_gaps_of(codebook, metric, data, team);
    class_proba(g.gaps, g.predicted, data.count, g.classes, metric.temperature, p, log_p);
}

double fit_temperature(const VectorSet& codebook, const Metric& metric, const VectorView& data,
                       int threads) {
    check_model(codebook, metric, data);
    check_codes(codebook);
    Workers team(resolve_threads(threads));
    const Gaps g = class_gaps_of(codebook, metric, data, team);
    // Vectors whose label no code vector carries keep -1, which is not a column number.
    std::vector<int> truth(static_cast<std::size_t>(data.count), -1);
    for (int t = 0; t < data.count; t++) {
        // lower_bound gives the first label not below the one sought, so equality must be tested
        // too. With labels {2, 5}, a vector of class 5 gets column 1, class 3 lands on 5 and keeps
        // -1, and class 7 reaches the end and keeps -1.
        const auto at = std::lower_bound(g.labels.begin(), g.labels.end(), data.labels[t]);
        if (at != g.labels.end() && *at == data.labels[t])
            truth[t] = static_cast<int>(at - g.labels.begin());
    }
    const double tau = fit_tau(g.gaps, truth.data(), data.count, g.classes, &team);
    if (!(tau > 0))
        cb_fail(255,
                "ERROR: no training vector has a code vector of its class to fit the "
                "temperature with\n");
    return tau;
}

}  // namespace cbtrain
