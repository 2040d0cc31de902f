// The library interface: the program's steps on caller-owned values.
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/sink.h"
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

}  // namespace

int largest_label(const int* labels, int count) {
    int maximum = -1;
    for (int i = 0; i < count; i++)
        if (labels[i] > maximum)
            maximum = labels[i];
    return maximum;
}

cbtrain::VectorSet read_vectors_hooked(const char* path, const char* rows_name,
                                       const char* labels_name, const ReadHooks& hooks) {
    VectorStream vs = open_vector_file(path);
    StreamCloser closer(vs);
    const int dim = read_header(vs);
    if (hooks.after_header)
        hooks.after_header(dim);
    const int count = VectorNum(vs);
    if (hooks.before_alloc)
        hooks.before_alloc(dim, count);
    cbtrain::VectorSet set(count, dim, rows_name, labels_name);
    set.max_label = get_data(vs, set.rows, set.labels, set.count, set.dim);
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

VectorSet read_vectors(const char* path, const Sink& /*sink*/, int /*threads*/) {
    return read_vectors_hooked(path, "DataMatrix", "DataClass", ReadHooks{});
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
    for (int c = 1; c <= ClassNum; c++) {
        lbg_engine(mutable_rows(data), data.labels, data.count, data.dim, c, OneBook, codes,
                   settings.verbose, sink, ClassNum);
        for (int r = 0; r < codes; r++) {
            const long long row = static_cast<long long>(c - 1) * codes + r;
            for (int k = 0; k < data.dim; k++)
                book.rows[row][k] = OneBook[r][k];
            book.labels[row] = c;
        }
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
    if (settings.algorithm == Algorithm::lbg)
        return;
    if (codebook.count == 0)
        cb_fail(255, "ERROR: no code vectors to train\n");
    check_dims(codebook, data);
    if (settings.algorithm == Algorithm::window)
        lvq_engine(codebook.rows, mutable_rows(data), codebook.labels, data.labels, codebook.count,
                   data.count, codebook.dim, settings.alpha, settings.epsilon, settings.win,
                   settings.epoch, random, settings.verbose, sink);
    else
        lvq_kern(codebook.rows, mutable_rows(data), codebook.labels, data.labels, codebook.count,
                 data.count, codebook.dim, settings.alpha, settings.epsilon, settings.win,
                 settings.epoch, settings.OptN, random, settings.verbose, sink);
}

VectorSet train(const VectorView& data, const Settings& settings, Random& random, const Sink& sink,
                const VectorSet* start) {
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
    refine(book, data, settings, random, sink);
    return book;
}

void classify(const VectorSet& codebook, const VectorView& data, int* code_index, float* distance,
              int /*threads*/) {
    check_dims(codebook, data);
    if (codebook.count == 0)
        cb_fail(255, "ERROR: no code vectors to classify with\n");
    DataLanes lanes;
    const bool fast =
        kFastPaths && data.count > 0 &&
        data_lanes_open(lanes, mutable_rows(data), data.count, data.dim, codebook.count);
    if (fast) {
        for (int b = 0; b < lanes.blocks; b++) {
            int index[8];
            float dist[8];
            winning_cells_fast(lanes, codebook.rows, mutable_rows(data), codebook.count, b, index,
                               dist);
            for (int l = 0; l < 8 && 8 * b + l < data.count; l++) {
                if (code_index != nullptr)
                    code_index[8 * b + l] = index[l];
                if (distance != nullptr)
                    distance[8 * b + l] = dist[l];
            }
        }
        data_lanes_close(lanes);
        return;
    }
    for (int t = 0; t < data.count; t++) {
        float d;
        const int best = winning_cell(codebook.rows, data.rows[t], codebook.count, data.dim, &d);
        if (code_index != nullptr)
            code_index[t] = best;
        if (distance != nullptr)
            distance[t] = d;
    }
}

void distances(const VectorSet& codebook, const VectorView& data, float* out, int /*threads*/) {
    check_dims(codebook, data);
    for (int t = 0; t < data.count; t++)
        for (int i = 0; i < codebook.count; i++)
            out[static_cast<std::size_t>(t) * static_cast<std::size_t>(codebook.count) +
                static_cast<std::size_t>(i)] =
                static_cast<float>(squared_distance(codebook.rows[i], data.rows[t], data.dim));
}

}  // namespace cbtrain
