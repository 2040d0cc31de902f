// The library interface: the program's steps on caller-owned values.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/scope.h"
#include "base/sink.h"
#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "driver/api_detail.h"
#include "driver/cbtrain.h"
#include "lbg/lbg_engi.h"
#include "lvq/lvq_engi.h"
#include "lvq/lvq_kern.h"
#include "store/allo_arr.h"
#include "store/get_data.h"

namespace {

float** mutable_rows(const cbtrain::VectorView& v) {
    // The trainers read the training vectors through float**; they never write them.
    return const_cast<float**>(v.rows);
}

void check_dims(const cbtrain::VectorSet& codebook, const cbtrain::VectorView& data) {
    if (codebook.dim != data.dim)
        cb_fail(255, "ERROR: CodeDim != DataDim\n");
}

// Rows (c - 1) * codes .. of book from one class's design.
void keep_class(cbtrain::VectorSet& book, float** one, int c, int codes, int dim) {
    for (int r = 0; r < codes; r++) {
        const long long row = static_cast<long long>(c - 1) * codes + r;
        for (int k = 0; k < dim; k++)
            book.rows[row][k] = one[r][k];
        book.labels[row] = c;
    }
}

// What a class's design said, held for the caller to pass on in class order.
void log_text(void* context, const char* text, std::size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}

// The design on threads threads (without a progress callback): each takes the
// next class from a queue, largest first, and designs it through pointers to
// its rows (no copies of its vectors, so memory stays that of one thread);
// a thread that finds the queue empty searches chunks of the others' Lloyd
// passes. The -v lines of every class are held and passed on in class order.
// Returns the first class not designed: past the last one, or the lowest that
// failed (for want of memory, say), for the caller to design it and the rest
// one after another, as one thread does, with the same lines and, if it fails
// again, the same error; 1 when the memory for the threads cannot be had.
int design_in_place(const cbtrain::VectorView& data, const cbtrain::Settings& settings,
                    const cbtrain::Sink& sink, int classes, cbtrain::VectorSet& book, int threads) {
    const int codes = settings.codes;
    std::vector<float**> one(threads, nullptr);
    bool have = true;
    for (int s = 0; s < threads; s++) {
        one[s] = Alloc2d<float>(codes, data.dim);
        have = have && one[s] != nullptr;
    }
    ScopeExit release([&] {
        for (int s = 0; s < threads; s++)
            Free2d(one[s]);
    });
    if (!have)
        return 1;
    std::vector<std::string> said(static_cast<std::size_t>(classes) + 1);
    std::vector<char> done(static_cast<std::size_t>(classes) + 1, 0);
    // The queue: classes by decreasing size, ties in class order.
    std::vector<long long> size(static_cast<std::size_t>(classes) + 1, 0);
    for (int t = 0; t < data.count; t++)
        if (data.labels[t] >= 1 && data.labels[t] <= classes)
            size[data.labels[t]]++;
    std::vector<int> order(classes);
    for (int c = 1; c <= classes; c++)
        order[c - 1] = c;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return size[x] > size[y]; });
    std::atomic<int> next{0};
    std::atomic<int> first_failed{classes + 1};
    Crew crew(threads);
    crew.remaining.store(classes);
    Workers team(threads);
    team.run(threads, [&](int s) {
        DataLanes lanes;
        ScopeExit close([&] { data_lanes_close(lanes); });
        InPlace where;
        if (data_lanes_open(lanes, mutable_rows(data), std::min(data.count, 8), data.dim, codes))
            where.lanes = &lanes;
        where.crew = &crew;
        where.slot = s;
        for (int q = next++; q < classes; q = next++) {
            const int c = order[q];
            if (c < first_failed.load()) {
                cbtrain::Sink own;
                own.write = log_text;
                own.context = &said[c];

                try {
                    lbg_engine(mutable_rows(data), data.labels, data.count, data.dim, c, one[s],
                               codes, settings.verbose, own, classes, nullptr, &where);
                    keep_class(book, one[s], c, codes, data.dim);
                    done[c] = 1;
                } catch (...) {
                    int f = first_failed.load();
                    while (c < f && !first_failed.compare_exchange_weak(f, c)) {
                    }
                }
            }
            crew.remaining.fetch_sub(1, std::memory_order_release);
        }
        if (where.lanes != nullptr)
            crew_help(crew, s, lanes);
    });
    for (int c = 1; c <= classes; c++) {
        if (!done[c])
            return c;
        // Line by line, as the class would have said them.
        const std::string& text = said[c];
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            sink_printf(sink, "%.*s", static_cast<int>(end - at), text.data() + at);
            at = end;
        }
    }
    return classes + 1;
}
}  // namespace

int largest_label(const int* labels, int count) {
    int maximum = -1;
    for (int i = 0; i < count; i++)
        if (labels[i] > maximum)
            maximum = labels[i];
    return maximum;
}

cbtrain::VectorSet read_vectors_hooked(const char* path, const char* rows_name,
                                       const char* labels_name, const ReadHooks& hooks,
                                       int threads) {
    VectorStream vs = open_vector_file(path);
    StreamCloser closer(vs);
    const int dim = read_header(vs);
    if (hooks.after_header)
        hooks.after_header(dim);
    Workers team(resolve_threads(threads));
    const int count = VectorNum(vs, &team);
    if (hooks.before_alloc)
        hooks.before_alloc(dim, count);
    cbtrain::VectorSet set(count, dim, rows_name, labels_name);
    set.max_label = get_data(vs, set.rows, set.labels, set.count, set.dim, &team);
    return set;
}

namespace cbtrain {

VectorSet::VectorSet(long long rows_count, int columns, const char* rows_name,
                     const char* labels_name) {
    // More rows than an int counts make the allocation fail with its message.
    const long long n = rows_count > INT_MAX ? -1 : rows_count;
    Owned2D<float> r(n, columns, rows_name);
    Owned1D<int> l(n, labels_name);
    rows = r.release();
    labels = l.release();
    count = static_cast<int>(n);
    dim = columns;
}

VectorSet::~VectorSet() {
    Free2d(rows);
    Free1d(labels);
}

VectorSet::VectorSet(VectorSet&& other) noexcept {
    *this = std::move(other);
}

VectorSet& VectorSet::operator=(VectorSet&& other) noexcept {
    std::swap(dim, other.dim);
    std::swap(count, other.count);
    std::swap(max_label, other.max_label);
    std::swap(rows, other.rows);
    std::swap(labels, other.labels);
    return *this;
}

VectorView view(const VectorSet& set) {
    VectorView v;
    v.rows = set.rows;
    v.labels = set.labels;
    v.count = set.count;
    v.dim = set.dim;
    return v;
}

VectorSet read_vectors(const char* path, const Sink& /*sink*/, int threads) {
    return read_vectors_hooked(path, "DataMatrix", "DataClass", ReadHooks{}, threads);
}

void write_codebook(const char* path, const VectorSet& codebook) {
    // The writer keeps the one temporary file it may have to remove on a signal
    // in process-wide state: writes from several threads take turns.
    static std::mutex writing;
    const std::lock_guard<std::mutex> hold(writing);
    Output_CodeBook(path, codebook.rows, codebook.labels, codebook.count, codebook.dim);
}

VectorSet design(const VectorView& data, const Settings& settings, const Sink& sink) {
    const int codes = settings.codes;
    if (codes == 0)
        cb_fail(1, "ERROR: -c needs 1 or more code vectors per class\n");
    const int ClassNum = largest_label(data.labels, data.count);
    // A product beyond an int cannot be a codebook: the allocation fails.
    const long long product = static_cast<long long>(ClassNum) * codes;
    const long long CodeNum = product > INT_MAX || product < INT_MIN ? -1 : product;

    Owned2D<float> OneBook(codes, data.dim, "OneBook");
    VectorSet book(CodeNum, data.dim, "CodeBook", "CodeClass");
    const int threads = resolve_threads(settings.threads);
    // Several classes at once hold their lines back until their turn; a caller
    // drawing progress gets the classes one after another, reported as they go.
    const int from = sink.progress == nullptr && threads > 1 && ClassNum > 1
                         ? design_in_place(data, settings, sink, ClassNum, book, threads)
                         : 1;
    // The classes one after another, each one's work shared out among the
    // threads: memory stays that of one class at a time.
    Workers team(threads);
    for (int c = from; c <= ClassNum; c++) {
        lbg_engine(mutable_rows(data), data.labels, data.count, data.dim, c, OneBook, codes,
                   settings.verbose, sink, ClassNum, &team);
        keep_class(book, OneBook, c, codes, data.dim);
    }
    if (ClassNum > 0)
        sink_progress(sink, "design", ClassNum, ClassNum, ClassNum, ClassNum);
    book.max_label = book.count > 0 ? ClassNum : -1;
    return book;
}

void check_retrain(const VectorSet& codebook, const VectorView& data) {
    check_dims(codebook, data);
    if (largest_label(data.labels, data.count) > codebook.max_label)
        cb_fail(255, "ERROR: too many classes in data file!\n");
}

void refine(VectorSet& codebook, const VectorView& data, const Settings& settings, Random& random,
            const Sink& sink) {
    refine_heard(codebook, data, settings, random, sink, nullptr);
}

VectorSet train(const VectorView& data, const Settings& settings, Random& random, const Sink& sink,
                const VectorSet* start) {
    return train_heard(data, settings, random, sink, start, nullptr);
}

}  // namespace cbtrain

void refine_heard(cbtrain::VectorSet& codebook, const cbtrain::VectorView& data,
                  const cbtrain::Settings& settings, cbtrain::Random& random,
                  const cbtrain::Sink& sink, const cbtrain::FitHooks* hooks) {
    using cbtrain::Algorithm;
    if (settings.algorithm == Algorithm::lbg)
        return;
    if (codebook.count == 0)
        cb_fail(255, "ERROR: no code vectors to train\n");
    check_dims(codebook, data);
    Workers team(resolve_threads(settings.threads));
    if (settings.algorithm == Algorithm::window)
        lvq_engine(codebook.rows, mutable_rows(data), codebook.labels, data.labels, codebook.count,
                   data.count, codebook.dim, settings.alpha, settings.epsilon, settings.win,
                   settings.epoch, random, settings.verbose, sink, &team, hooks);
    else
        lvq_kern(codebook.rows, mutable_rows(data), codebook.labels, data.labels, codebook.count,
                 data.count, codebook.dim, settings.alpha, settings.epsilon, settings.win,
                 settings.epoch, settings.OptN, random, settings.verbose, sink, &team, hooks);
}

cbtrain::VectorSet train_heard(const cbtrain::VectorView& data, const cbtrain::Settings& settings,
                               cbtrain::Random& random, const cbtrain::Sink& sink,
                               const cbtrain::VectorSet* start, const cbtrain::FitHooks* hooks) {
    using namespace cbtrain;
    VectorSet book;
    if (start != nullptr) {
        check_retrain(*start, data);
        VectorSet copy(start->count, start->dim, "CodeBook", "CodeClass");
        if (start->count > 0) {
            std::memcpy(copy.rows[0], start->rows[0],
                        sizeof(float) * static_cast<std::size_t>(start->count) *
                            static_cast<std::size_t>(start->dim));
            std::memcpy(copy.labels, start->labels,
                        sizeof(int) * static_cast<std::size_t>(start->count));
        }
        copy.max_label = start->max_label;
        book = std::move(copy);
    } else {
        book = design(data, settings, sink);
    }
    refine_heard(book, data, settings, random, sink, hooks);
    return book;
}

namespace cbtrain {

void classify(const VectorSet& codebook, const VectorView& data, int* code_index, float* distance,
              int threads) {
    check_dims(codebook, data);
    if (codebook.count == 0)
        cb_fail(255, "ERROR: no code vectors to classify with\n");
    Workers team(resolve_threads(threads));
    nearest_codes(codebook.rows, codebook.count, mutable_rows(data), data.count, data.dim,
                  code_index, distance, &team);
}

void distances(const VectorSet& codebook, const VectorView& data, float* out, int threads) {
    check_dims(codebook, data);
    Workers team(resolve_threads(threads));
    distances_exact(codebook.rows, codebook.count, mutable_rows(data), data.count, data.dim, out,
                    &team);
}

}  // namespace cbtrain
