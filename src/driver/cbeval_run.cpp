// The run of cbeval: read, classify, form every output, then write.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/threads.h"
#include "driver/cbeval.h"
#include "driver/cbeval_html.h"
#include "driver/options.h"
#include "driver/progress.h"
#include "store/allo_arr.h"
#include "store/file_clash.h"
#include "store/get_data.h"
#include "store/out_file.h"
#include "store/reread.h"

namespace {

// Carries out one run of cbeval from the command line to the exit status. run parses the settings,
// refuses clashing file names, reads the data and then each codebook, classifies, forms every
// output as a Text in memory and only then writes files and standard output. RunState owns the
// matrices, codebooks and texts, so a failure at any step releases them while the exception
// unwinds to cbeval_main, which prints the message and returns the status. The data must be read
// first, because each codebook's dimension is checked against it.
void read_codebook(const char* name, int DataDim, CodebookEval& cb, Workers& team) {
    cb.name = name;
    VectorStream code = open_vector_input(name);
    StreamCloser closer(code);
    const int CodeDim = read_header(code);
    if (CodeDim != DataDim)
        cb_fail(255, "ERROR: CodeDim != DataDim\n");
    cb.CodeNum = VectorNum(code, &team);
    cb.CodeBook = Array_2D<float>(cb.CodeNum, CodeDim, "CodeBook");
    cb.CodeClass = Array_1D<int>(cb.CodeNum, "CodeClass");
    get_data(code, cb.CodeBook, cb.CodeClass, cb.CodeNum, CodeDim, &team);
    if (cb.CodeNum == 0)
        cb_fail(255, "ERROR: %s: no code vectors\n", input_name(name));
}

// Writes text to name through a temporary file renamed over it.
void write_file_atomically(const char* name, const Text& text) {
    OutFile out;
    if (!out_open(out, name))
        cb_fail(255, "open %s failed!\n", name);
    constexpr std::size_t kChunk = 1 << 20;
    // Writes pieces of 1 MiB and stops at the first failed one. The failure is not reported here
    // but through the result of out_close below, so that call has to be reached in every case.
    for (std::size_t at = 0; at < text.size && !out.failed; at += kChunk) {
        const std::size_t n = std::min(kChunk, text.size - at);
        out_write(out, text.data + at, n);
    }
    if (!out_close(out))
        cb_fail(255, "write %s failed!\n", name);
}

// The flush forces buffered bytes out now, so that a full disk or closed pipe shows up as an error
// here instead of being lost at exit. An empty text skips fwrite but is still flushed and checked.
void write_stdout(const Text& text) {
    if ((text.size > 0 && std::fwrite(text.data, 1, text.size, stdout) != text.size) ||
        std::fflush(stdout) != 0 || std::ferror(stdout))
        cb_fail(255, "write standard output failed!\n");
}

// The predictions: one class a line, or with scores a header and per vector the
// class and its distance to every class of the codebook.
// With labels (unlabelled data), each class's name as the map writes it; a
// class without one is an error, since numbers among names would pass for
// names.
void prediction_text(Text& t, const EvalData& data, const CodebookEval& cb, bool scores, double tau,
                     const LabelMap* labels, const char* labels_name) {
    t.name = "PredictionText";
    if (labels != nullptr) {
        // Each name is escaped once, with its newline, and reused for every vector of that class.
        std::vector<std::string> shown;
        shown.reserve(labels->labels.size());
        for (const std::string& label : labels->labels)
            shown.push_back(escaped_label(label) + "\n");
        for (int v = 0; v < data.Num; v++) {
            const auto& classes = labels->classes;
            // Binary search, so labels->classes must be in ascending order, and shown follows the
            // same positions.
            const auto at = std::lower_bound(classes.begin(), classes.end(), cb.Assigned[v]);
            if (at == classes.end() || *at != cb.Assigned[v])
                cb_fail(255, "ERROR: %s: no label for class %d of %s\n", labels_name,
                        cb.Assigned[v], input_name(cb.name));
            const std::string& line = shown[static_cast<std::size_t>(at - classes.begin())];
            text_append(t, line.data(), line.size());
        }
        return;
    }
    if (!scores) {
        for (int v = 0; v < data.Num; v++)
            text_printf(t, "%d\n", cb.Assigned[v]);
        return;
    }
    // The distinct classes of the codebook in ascending order give the columns. Code classes 5, 2,
    // 5 become 2, 5 with K = 2, and the header reads "class 2 5", followed by "P(2) P(5)" when
    // there is a temperature.
    int* Classes = Array_1D<int>(cb.CodeNum, "ScoreClasses");
    std::copy(cb.CodeClass, cb.CodeClass + cb.CodeNum, Classes);
    std::sort(Classes, Classes + cb.CodeNum);
    const int K = static_cast<int>(std::unique(Classes, Classes + cb.CodeNum) - Classes);
    const int rows = score_chunk_rows();
    // Room for one chunk only; the same block is filled again for each chunk of rows.
    float* Dist = Array_1D<float>(static_cast<long long>(rows) * K, "ScoreDist");
    double* P = tau > 0 ? Array_1D<double>(static_cast<long long>(rows) * K, "ScoreProb") : nullptr;
    // Built once outside the loop, since score_rows needs the same copy for every chunk.
    const cbtrain::VectorSet set = codebook_set(cb, data.Dim);
    text_printf(t, "class");
    for (int i = 0; i < K; i++)
        text_printf(t, " %d", Classes[i]);
    for (int i = 0; i < K && tau > 0; i++)
        text_printf(t, " P(%d)", Classes[i]);
    text_printf(t, "\n");
    for (int b = 0; b < data.Num; b += rows) {
        // The last chunk is shorter: with 1024 rows a chunk, 2500 vectors go as 1024, 1024 and
        // 452.
        const int n = std::min(rows, data.Num - b);
        score_rows(data, cb, set, Classes, K, b, n, Dist, tau, P);
        for (int v = 0; v < n; v++) {
            text_printf(t, "%d", cb.Assigned[b + v]);
            char buf[40];
            // The separating blank stays in buf[0] while to_chars writes behind it, so blank and
            // number are appended in one piece.
            buf[0] = ' ';
            for (int i = 0; i < K; i++) {
                // Without a precision, to_chars gives the shortest digits that read back to the
                // same value, whatever the locale. Even a double needs far fewer than the 39
                // characters available, so the result is not checked.
                const auto r = std::to_chars(buf + 1, buf + sizeof buf,
                                             Dist[static_cast<long long>(v) * K + i]);
                text_append(t, buf, static_cast<std::size_t>(r.ptr - buf));
            }
            for (int i = 0; i < K && P != nullptr; i++) {
                const auto r =
                    std::to_chars(buf + 1, buf + sizeof buf, P[static_cast<long long>(v) * K + i]);
                text_append(t, buf, static_cast<std::size_t>(r.ptr - buf));
            }
            text_printf(t, "\n");
        }
    }
    Free1d(P);
    Free1d(Dist);
    Free1d(Classes);
}

// Unlabelled data nearly all of which goes to one class of several is more
// likely unscaled, or read with the wrong codebook, than all alike.
void warn_of_one_class(const EvalData& data, const CodebookEval& cb, const LabelMap* labels) {
    // Works on the codebook's classes alone, as there are no true labels here. A codebook with one
    // class can only answer with that class, so it gives no warning, and neither do data sets
    // below the minimum size.
    std::vector<int> classes(cb.CodeClass, cb.CodeClass + cb.CodeNum);
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    if (classes.size() < 2 || data.Num < kOneClassMinimum)
        return;
    std::vector<int> predicted(classes.size());
    predicted_counts(cb.Assigned, data.Num, classes.data(), static_cast<int>(classes.size()),
                     predicted.data());
    // On a tie this is the first and so the lowest class.
    const auto top = std::max_element(predicted.begin(), predicted.end());
    // Compared in whole numbers, without rounding a percentage; the long long factors keep the
    // products from overflowing int.
    if (100LL * *top < static_cast<long long>(kOneClassPercent) * data.Num)
        return;
    const int cls = classes[static_cast<std::size_t>(top - predicted.begin())];
    std::string name;
    std::string_view label;
    if (labels != nullptr && find_label(*labels, cls, &label))
        name = " (" + escaped_label(label) + ")";
    // Hundredths of a percent print without floating point: 9950 gives 99 and 50, shown as 99.50%.
    const long long h = percent_hundredths(*top, data.Num);
    std::fprintf(stderr,
                 "cbeval: warning: %d of %d vectors (%lld.%02lld%%) go to class %d%s, one of "
                 "%zu: unscaled data or the wrong codebook?\n",
                 *top, data.Num, h / 100, h % 100, cls, name.c_str(), classes.size());
}

// What a run holds, released however the run ends.
struct RunState {
    EvalData data;
    // An array allocated as raw memory by run; code_count tells the destructor how many of its
    // elements are constructed.
    CodebookEval* cbs = nullptr;
    int code_count = 0;
    LabelMap labels;
    cbtrain::Metric metric;
    Text pred, html, report;
    RunState() = default;
    // The destructor frees what the pointers hold, so a copy would free the same memory a second
    // time.
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;
    ~RunState() {
        text_free(report);
        text_free(html);
        text_free(pred);
        // The arrays inside each codebook go before the block that holds the codebooks themselves.
        for (int k = 0; k < code_count; k++)
            free_codebook_eval(cbs[k]);
        Free1d(cbs);
        Free1d(data.Class);
        Free2d(data.Matrix);
    }
};

// Locals are destroyed in reverse order, so st, declared before the stream, the workers and the
// status line, is released last, when nothing uses its matrices any more.
int run(int argc, char** argv) {
    EvalSettings s;
    eval_comline(argc, argv, s);
    RunState st;
    if (s.help || s.version) {
        if (s.help)
            text_printf(st.report, "%s", kEvalUsage);
        else {
            const std::string version = version_text("cbeval");
            text_append(st.report, version.data(), version.size());
        }
        write_stdout(st.report);
        return 0;
    }

    // Before anything is read: no output may replace an input or another output.
    std::vector<const char*> inputs{s.data_name, s.labels_name, s.features_name, s.metric_name};
    // All codefiles count as inputs too. The check needs only the names, so a clash is found
    // before any reading or classifying is done.
    inputs.insert(inputs.end(), s.code_names, s.code_names + s.code_count);
    refuse_file_clashes(inputs, {s.pred_name, s.html_name});

    EvalData& data = st.data;
    data.name = s.data_name;
    data.threads = s.threads;
    // A status line while classifying, on a terminal only; erased before any
    // output or message.
    ProgressLine progress;
    cbtrain::Sink sink;
    if (progress_start_terminal(progress, "cbeval")) {
        sink.write = progress_write;
        sink.progress = progress_update;
        sink.context = &progress;
        data.sink = &sink;
    }
    // Covers the exits by exception, so that a message from cbeval_main does not land on a
    // half-drawn status line.
    ProgressScope erase_at_end(progress);
    // One team serves the reading, the classification and the scores, so threads are not started
    // anew for each step.
    Workers team(resolve_threads(s.threads));
    data.team = &team;
    VectorStream in = open_vector_input(s.data_name);
    StreamCloser closer(in);
    data.Dim = read_header(in);
    data.Num = VectorNum(in, &team);
    data.Matrix = Array_2D<float>(data.Num, data.Dim, "DataMatrix");
    data.Class = Array_1D<int>(data.Num, "DataClass");
    // Unlabelled input leaves data.Class unfilled. The -u path below therefore calls
    // classify_codebook and not evaluate_codebook, which compares with the true classes.
    if (s.unlabelled)
        get_unlabelled(in, data.Matrix, data.Num, data.Dim);
    else
        get_data(in, data.Matrix, data.Class, data.Num, data.Dim, &team);

    // The block is raw memory, so each element is constructed in place. code_count is set only
    // after the loop, so the destructor does not touch elements that were never constructed.
    st.cbs = Array_1D<CodebookEval>(s.code_count, "Codebooks");
    for (int k = 0; k < s.code_count; k++)
        new (&st.cbs[k]) CodebookEval();
    st.code_count = s.code_count;
    for (int k = 0; k < s.code_count; k++)
        read_codebook(s.code_names[k], data.Dim, st.cbs[k], team);
    // An accuracy over no vectors would read as a measurement; there is none.
    if (data.Num == 0 && !s.unlabelled)
        cb_fail(255, "ERROR: %s: no vectors to evaluate\n", input_name(s.data_name));

    if (s.metric_name != nullptr) {
        st.metric = cbtrain::read_metric(s.metric_name);
        if (st.metric.dim != data.Dim)
            cb_fail(255, "ERROR: %s: a metric of dimension %d for data of dimension %d\n",
                    s.metric_name, st.metric.dim, data.Dim);
        data.metric = &st.metric;
        data.metric_name = s.metric_name;
    }
    // --temperature, else the metric file's tau; 0: no probabilities.
    const double tau = s.temperature > 0 ? s.temperature : st.metric.temperature;
    if (s.labels_name != nullptr)
        st.labels = read_label_map(s.labels_name);
    // Null stands for no --labels, which the reports and the warning can tell from a map that is
    // empty.
    const LabelMap* label_map = s.labels_name != nullptr ? &st.labels : nullptr;

    if (s.unlabelled) {
        // Classes only: there is nothing to count.
        classify_codebook(data, st.cbs[0]);
    } else {
        // The first codebook must be evaluated before the others, because each later one is
        // compared with its Assigned array.
        for (int k = 0; k < s.code_count; k++)
            evaluate_codebook(data, st.cbs[k], k > 0 ? &st.cbs[0] : nullptr, k + 1, s.code_count);
    }

    // Everything is formed before anything is written: a run short of memory
    // writes nothing.
    if (s.pred_name != nullptr || s.unlabelled)
        prediction_text(st.pred, data, st.cbs[0], s.scores, tau, s.unlabelled ? label_map : nullptr,
                        s.labels_name);
    if (s.html_name != nullptr) {
        st.html.name = "HtmlText";
        HtmlOptions options;
        // options keeps a pointer to this local, so html_report has to be called inside the same
        // block.
        FeatureNames features;
        if (s.features_name != nullptr) {
            read_feature_names(s.features_name, features);
            options.features = &features;
        }
        options.image_width = s.image_width;
        options.image_height = s.image_height;
        options.metric = data.metric;
        html_report(st.html, data, st.cbs, s.code_count, label_map, options);
    }
    if (!s.unlabelled) {
        if (s.json)
            json_report(st.report, data, st.cbs, s.code_count, label_map);
        else
            text_report(st.report, data, st.cbs, s.code_count, label_map);
    }

    // The warning and the outputs follow, and the terminal line must be clear before them.
    progress_erase(progress);
    if (s.unlabelled)
        warn_of_one_class(data, st.cbs[0], label_map);
    // The files first: a run that cannot write them prints no report.
    if (s.pred_name != nullptr)
        write_file_atomically(s.pred_name, st.pred);
    if (s.html_name != nullptr)
        write_file_atomically(s.html_name, st.html);
    // With -u and -o the classes have gone to the file and st.report is still empty, so nothing is
    // printed here.
    write_stdout(s.unlabelled && s.pred_name == nullptr ? st.pred : st.report);
    return 0;
}

}  // namespace

int cbeval_main(int argc, char** argv) {
    // Past a file-size limit a write of the report must fail and be reported,
    // not end the process half-way through.
    std::signal(SIGXFSZ, SIG_IGN);
    // By the time a handler prints, run's locals are gone: buffers are freed and the status line
    // is erased.
    try {
        return run(argc, argv);
    } catch (const cbtrain::Error& e) {
        // The messages carry their own newline. fputs also leaves a '%' from a file name as it is,
        // where printf would take it for a format.
        std::fputs(e.what(), stderr);
        return e.status();
    } catch (const std::bad_alloc&) {
        std::fputs("cbeval: out of memory\n", stderr);
        return 1;
    }
}
