// cbtrain._core: the library's training, classification and file functions over
// numpy arrays. The Python layer hands in C-contiguous float32 vectors and int32
// classes 1..K; nothing here copies them: the engine reads the numpy buffers
// through row pointers, with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/threads.h"
#include "cbtrain/cbtrain.h"
#include "store/metric_file.h"

// The hash of the sources this extension is built from: setup.py defines it,
// the CMake build writes it into source_hash.h.
#ifndef CBTRAIN_SOURCE_HASH
#include "source_hash.h"
#endif

namespace py = pybind11;

namespace {

// Threads of the engine: CBTRAIN_THREADS where it is set (so a cluster's
// workers can be given their share), else every core the process may use.
// A bad value raises the program's message before any work starts.
int engine_threads() {
    return threads_from_environment();
}

// n_jobs as the Python layer hands it on: None the rule above, else a count
// (0: every core the process may use).
int threads_of(const py::object& threads) {
    return threads.is_none() ? engine_threads() : threads.cast<int>();
}

using Shape = std::vector<py::ssize_t>;

// compare clips the range to the text's length, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The size test has to come first: for a text shorter than the suffix, text.size() - n would wrap
// round to a huge unsigned position and compare would throw std::out_of_range.
bool ends_with(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The program's message becomes the exception's text, its final line end
// dropped. The kind follows the message: allocation failures are MemoryError,
// files that cannot be opened, read or written OSError, everything else (a
// malformed file, a bad value) ValueError.
void raise_error(const cbtrain::Error& error) {
    std::string text = error.what();
    // The suffix test further down needs this: a message still ending in a line end would not
    // match " failed!" and would turn into ValueError.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    static const char* const kMemory[] = {"Alloc2d error!", "Alloc3d error!", "Array_1D Error",
                                          "Array_2D Error", "Array_3D Error"};
    // ValueError stands unless one of the two tests below replaces it. They ask for different
    // statuses (1 and 255), so at most one of them applies. A text such as "open a.txt failed!"
    // gives OSError with status 255 but stays ValueError with status 1.
    PyObject* type = PyExc_ValueError;
    for (const char* prefix : kMemory)
        if (error.status() == 1 && starts_with(text, prefix))
            type = PyExc_MemoryError;
    if (error.status() == 255 && (starts_with(text, "open ") || starts_with(text, "write ")) &&
        ends_with(text, " failed!"))
        type = PyExc_OSError;
    // File names are bytes: decoded as Python decodes them (os.fsdecode).
    PyObject* message = PyUnicode_DecodeFSDefaultAndSize(text.data(), text.size());
    // The decoder has already set an exception of its own, and that one reaches Python instead of
    // the engine's message.
    if (message == nullptr)
        return;
    // PyErr_SetObject takes its own reference to the message, so the one this function got from
    // the decoder is given back afterwards.
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

// A 2-d C-contiguous float32 array, or TypeError: converting here would be a
// second, hidden copy of the data.
const float* float_matrix(const py::array& a, const char* what, int& rows, int& cols) {
    // The isinstance test compares the element type and converts nothing, so a float64 matrix is
    // refused here, as is a transposed view that is not C-contiguous. The row arithmetic in
    // Borrowed and own_codebook depends on this layout.
    if (!py::isinstance<py::array_t<float>>(a) || a.ndim() != 2 ||
        !(a.flags() & py::array::c_style))
        throw py::type_error(std::string(what) + " must be a 2-d C-contiguous float32 array");
    // Tested on the wide shape values before they are narrowed: 3,000,000,000 rows do not fit a
    // 32-bit int and would arrive at the engine as a wrong count.
    if (a.shape(0) > INT_MAX || a.shape(1) > INT_MAX)
        throw py::value_error(std::string(what) +
                              " has more rows or columns than the engine takes");
    rows = static_cast<int>(a.shape(0));
    cols = static_cast<int>(a.shape(1));
    // The pointer is borrowed from the array. It stays valid only while the caller keeps that
    // array alive, which the binding's arguments do until the call returns.
    return static_cast<const float*>(a.data());
}

// The label counterpart of float_matrix: count is the row count found there, so the engine can
// index the labels by row without another length check. Only type, layout and length are tested,
// not the label values.
const std::int32_t* int_vector(const py::array& a, const char* what, int count) {
    if (!py::isinstance<py::array_t<std::int32_t>>(a) || a.ndim() != 1 ||
        !(a.flags() & py::array::c_style))
        throw py::type_error(std::string(what) + " must be a 1-d C-contiguous int32 array");
    if (a.shape(0) != count)
        throw py::value_error(std::string(what) + " must hold one label per row");
    return static_cast<const std::int32_t*>(a.data());
}

// Row pointers over a numpy buffer, the engine's view of it.
struct Borrowed {
    // The view points into this table, so a Borrowed has to outlive each use of its view. A copy's
    // view would still point at the original's table, so pass the view on and keep the object
    // where it was built.
    std::vector<const float*> rows;
    cbtrain::VectorView view;

    // The row number is widened before the multiplication: row 100,000 of dimension 50,000 starts
    // at float 5,000,000,000, past the range of a 32-bit int. The numpy memory must outlive the
    // object, and labels may be null where the engine is only asked for distances.
    Borrowed(const float* data, int count, int dim, const int* labels) : rows(count) {
        for (int i = 0; i < count; i++)
            rows[i] = data + static_cast<std::size_t>(i) * dim;
        // Taken once the table has its final size; growing the vector later could move it and
        // leave the view pointing at freed memory.
        view.rows = rows.data();
        view.labels = labels;
        view.count = count;
        view.dim = dim;
    }
};

// A codebook the engine owns, filled from numpy memory (code vectors are few).
cbtrain::VectorSet own_codebook(const float* data, int count, int dim, const int* labels) {
    cbtrain::VectorSet set(count, dim, "CodeBook", "CodeClass");
    for (int i = 0; i < count; i++) {
        // Each row is copied through its own pointer, so this does not depend on the rows of the
        // set lying next to each other.
        std::memcpy(set.rows[i], data + static_cast<std::size_t>(i) * dim,
                    static_cast<std::size_t>(dim) * sizeof(float));
        // classify and distances pass null labels because they use only the vectors; each code
        // vector then gets class 0.
        set.labels[i] = labels != nullptr ? labels[i] : 0;
        // max_label has to follow the labels by hand, as they are written straight into the array.
        // It can only rise here: after label 5, a label 3 leaves it alone.
        if (set.labels[i] > set.max_label)
            set.max_label = set.labels[i];
    }
    return set;
}

// Takes over a VectorSet's memory for two numpy arrays (vectors, labels) when
// its rows lie in order in one block, as the allocator lays them; copies
// otherwise.
py::tuple to_numpy(cbtrain::VectorSet&& set) {
    // Both sizes are read first, because the set may be moved from below and its fields should not
    // be relied on after that.
    const int count = set.count;
    const int dim = set.dim;
    // An empty set fails this test, so rows[0] is not read for it; the copying path then returns
    // arrays of length zero.
    bool in_order = count > 0 && set.rows != nullptr && set.labels != nullptr;
    // Row i has to start exactly i * dim floats after row 0: with dim 4, row 3 must lie 12 floats
    // on. The first row out of place ends the loop and leaves in_order false.
    for (int i = 0; in_order && i < count; i++)
        in_order = set.rows[i] == set.rows[0] + static_cast<std::size_t>(i) * dim;
    if (in_order) {
        // The set moves to the heap so that its memory outlives this call; the numpy arrays point
        // straight into it.
        auto* owned = new cbtrain::VectorSet(std::move(set));
        // Both arrays hold a reference to this capsule, so the set is deleted only when the later
        // of the two goes away. Python code may keep the labels and drop the vectors, or the
        // reverse.
        py::capsule owner(owned, [](void* p) { delete static_cast<cbtrain::VectorSet*>(p); });
        // Naming a base object makes pybind11 wrap the given pointer; without the owner argument
        // it would copy the data.
        py::array_t<float> vectors(Shape{count, dim}, owned->rows[0], owner);
        py::array_t<std::int32_t> labels(Shape{count}, owned->labels, owner);
        return py::make_tuple(vectors, labels);
    }
    py::array_t<float> vectors(Shape{count, dim});
    py::array_t<std::int32_t> labels(Shape{count});
    float* out = vectors.mutable_data();
    for (int i = 0; i < count; i++) {
        std::memcpy(out + static_cast<std::size_t>(i) * dim, set.rows[i],
                    static_cast<std::size_t>(dim) * sizeof(float));
        labels.mutable_data()[i] = set.labels[i];
    }
    return py::make_tuple(vectors, labels);
}

// The -v lines go to Python's sys.stderr (which a notebook or a test may have
// replaced), taking the GIL for each line; a failing stream loses the line only.
// Nothing is thrown back into the engine.
void write_to_stderr(void*, const char* text, std::size_t length) {
    py::gil_scoped_acquire gil;
    // With "replace", bytes that are not valid UTF-8 become replacement characters, so a file name
    // in another encoding does not cost the whole line.
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace");
    if (decoded == nullptr) {
        // An exception left pending here would surface later in Python code that has nothing to do
        // with it.
        PyErr_Clear();
        return;
    }
    // The decoder returned a new reference. Stealing it hands that reference to the object, which
    // drops it on each way out of the function.
    const py::object line = py::reinterpret_steal<py::object>(decoded);
    try {
        // Looked up again for each line, so a stream replaced during a long run is used from the
        // next line on. sys.stderr can be None, as in a Python started without a console, and the
        // line is then dropped.
        const py::object stream = py::module_::import("sys").attr("stderr");
        if (!stream.is_none()) {
            stream.attr("write")(line);
            stream.attr("flush")();
        }
    } catch (py::error_already_set& e) {
        // Ctrl-C (or a signal handler's exception) inside write() is raised again
        // once the engine has returned, as one arriving during the run would be.
        if (e.matches(PyExc_KeyboardInterrupt))
            PyErr_SetInterrupt();
    }
}

// A file name for the C library, which would stop at an embedded NUL and open
// another file.
std::string file_name(const py::bytes& path) {
    std::string name = path;
    if (name.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte in the file name");
    return name;
}

cbtrain::Algorithm parse_algorithm(const std::string& name) {
    // Only a starting value: an unknown name throws before it could be returned, so window is not
    // a silent fallback.
    cbtrain::Algorithm rule = cbtrain::Algorithm::window;
    if (!rule_from_name(name, &rule))
        throw py::value_error(
            "algorithm must be one of window, group, lbg, lvq1, olvq1, glvq, "
            "grlvq, gmlvq, not \"" +
            name + "\"");
    return rule;
}

// Names match exactly, so "Sigmoid" is refused. As with parse_algorithm, this runs while the
// settings are filled in, before any training.
cbtrain::Activation parse_activation(const std::string& name) {
    if (name == "identity")
        return cbtrain::Activation::identity;
    if (name == "sigmoid")
        return cbtrain::Activation::sigmoid;
    throw py::value_error("activation must be identity or sigmoid, not \"" + name + "\"");
}

// A metric crosses as a dict: rule (its name), dim, rank, temperature, lambda
// (float32 of dim, or None), omega (float32 rank x dim, or None). None is the
// Euclidean distance without a temperature.
cbtrain::Metric metric_of(const py::object& given, int dim) {
    cbtrain::Metric metric;
    // The caller's dim counts only when no metric is given; a dict brings its own, which replaces
    // it below.
    metric.dim = dim;
    if (given.is_none())
        return metric;
    const py::dict d = given.cast<py::dict>();
    if (!rule_from_name(d["rule"].cast<std::string>(), &metric.rule))
        throw py::value_error("metric: unknown rule \"" + d["rule"].cast<std::string>() + "\"");
    // Every key has to be present in the dict, or the lookup raises KeyError. lambda and omega may
    // be None but may not be left out, which is why metric_dict writes them even when they are
    // empty.
    metric.dim = d["dim"].cast<int>();
    metric.rank = d["rank"].cast<int>();
    metric.temperature = d["temperature"].cast<double>();
    for (const char* key : {"lambda", "omega"}) {
        const py::object values = d[key];
        if (values.is_none())
            continue;
        // Unlike X, these small arrays may be converted, since their values are copied into the
        // metric anyway. ensure clears Python's own error when it fails, so the TypeError below is
        // the one the caller sees.
        const auto a =
            py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values);
        if (!a)
            throw py::type_error(std::string("metric: ") + key + " must be a float32 array");
        // The first letter tells the two keys apart. The values are stored flat in row order: an
        // omega of rank 2 and dim 3 becomes six floats, its second row starting at index 3.
        std::vector<float>& out = key[0] == 'l' ? metric.lambda : metric.omega;
        out.assign(a.data(), a.data() + a.size());
    }
    return metric;
}

// The reverse of metric_of: the dict it returns can be handed back as a metric. It creates Python
// objects, so the GIL must be held.
py::dict metric_dict(const cbtrain::Metric& metric) {
    py::dict d;
    d["rule"] = std::string(rule_name(metric.rule));
    d["dim"] = metric.dim;
    d["rank"] = metric.rank;
    d["temperature"] = metric.temperature;
    d["lambda"] = py::none();
    d["omega"] = py::none();
    if (!metric.lambda.empty()) {
        py::array_t<float> a(Shape{static_cast<py::ssize_t>(metric.lambda.size())});
        std::memcpy(a.mutable_data(), metric.lambda.data(), metric.lambda.size() * sizeof(float));
        d["lambda"] = a;
    }
    if (!metric.omega.empty()) {
        // The shape comes from rank and dim but the copy length from the vector, so omega has to
        // hold exactly rank * dim values.
        py::array_t<float> a(Shape{metric.rank, metric.dim});
        std::memcpy(a.mutable_data(), metric.omega.data(), metric.omega.size() * sizeof(float));
        d["omega"] = a;
    }
    return d;
}

// Chooses between the plain and the metric functions of the engine. The temperature plays no part,
// so a metric with only a temperature still takes the plain path.
bool euclidean(const cbtrain::Metric& metric) {
    return metric.lambda.empty() && metric.omega.empty();
}

// Works in three stages: every Python argument is checked and turned into C++ values with the GIL
// held, the engine runs without it, and the results become numpy arrays once it is held again.
// Keep Python objects out of the middle stage.
py::tuple fit(const py::array& x, const py::array& y, int codes, const std::string& algorithm,
              float alpha, float epsilon, float window, int epochs, int group_size, int verbose,
              const py::object& seed, const py::object& start_codebook,
              const py::object& start_labels, float relevance_rate, const std::string& activation,
              float beta, int rank, const py::object& threads, const py::object& start_metric) {
    int count = 0, dim = 0;
    const float* data = float_matrix(x, "X", count, dim);
    const std::int32_t* labels = int_vector(y, "y", count);
    cbtrain::Settings settings;
    settings.alpha = alpha;
    settings.epsilon = epsilon;
    settings.win = window;
    settings.epoch = epochs;
    settings.codes = codes;
    settings.OptN = group_size;
    settings.verbose = verbose;
    settings.algorithm = parse_algorithm(algorithm);
    settings.relevance_rate = relevance_rate;
    settings.activation = parse_activation(activation);
    settings.beta = beta;
    settings.rank = rank;
    settings.threads = threads_of(threads);
    // Without a seed the generator's default constructor decides. A given seed must fit in 32
    // unsigned bits; -1 fails the cast instead of wrapping round.
    cbtrain::Random random =
        seed.is_none() ? cbtrain::Random() : cbtrain::Random(seed.cast<std::uint32_t>());
    cbtrain::Sink sink;
    sink.write = write_to_stderr;

    const float* start_data = nullptr;
    const std::int32_t* start_class = nullptr;
    int start_count = 0, start_dim = 0;
    const bool warm = !start_codebook.is_none();
    if (warm) {
        start_data = float_matrix(start_codebook, "codebook", start_count, start_dim);
        start_class = int_vector(start_labels, "codebook labels", start_count);
    }
    const bool has_metric = !start_metric.is_none();
    // Converted here because reading the dict needs the GIL. The result is handed to the engine
    // only together with a start codebook.
    const cbtrain::Metric given = metric_of(start_metric, dim);

    // The LVQ family's per-epoch reports, gathered for history_.
    std::vector<cbtrain::EpochReport> reports;
    // The hook is a plain function pointer, so the lambda can capture nothing and reaches the
    // reports through context. It touches no Python object and so can run without the GIL. reports
    // must outlive the engine call.
    cbtrain::FitHooks hooks;
    hooks.context = &reports;
    hooks.epoch = [](void* context, const cbtrain::EpochReport& report) {
        static_cast<std::vector<cbtrain::EpochReport>*>(context)->push_back(report);
    };
    // The program's rules keep no history_, and their counts cost a group
    // search per member: not asked for.
    const bool program_rule = settings.algorithm == cbtrain::Algorithm::window ||
                              settings.algorithm == cbtrain::Algorithm::group ||
                              settings.algorithm == cbtrain::Algorithm::lbg;
    if (program_rule)
        hooks.epoch = nullptr;

    // Declared outside the block so that the result survives it; turning it into Python objects
    // has to wait until the GIL is back.
    cbtrain::Model model;
    {
        py::gil_scoped_release release;
        const Borrowed borrowed(data, count, dim, labels);
        if (verbose) {
            // The program's line after loading; its classes are the largest label.
            int classes = -1;
            // Takes the maximum, not the number of distinct labels: labels 1, 3, 3 give "3 vector
            // loaded, 3 class". With no rows the starting value -1 is printed.
            for (int i = 0; i < count; i++)
                if (labels[i] > classes)
                    classes = labels[i];
            const std::string line =
                std::to_string(count) + " vector loaded, " + std::to_string(classes) + " class\n";
            // Called with the GIL released, as the engine calls it; the function takes the GIL
            // itself.
            write_to_stderr(nullptr, line.data(), line.size());
        }
        if (warm) {
            // The start vectors are copied into a set of their own, which has to live until fit
            // returns because the engine gets a pointer to it.
            const cbtrain::VectorSet start =
                own_codebook(start_data, start_count, start_dim, start_class);
            model = cbtrain::fit(borrowed.view, settings, random, sink, &start,
                                 has_metric ? &given : nullptr, &hooks);
        } else {
            model = cbtrain::fit(borrowed.view, settings, random, sink, nullptr, nullptr, &hooks);
        }
    }
    const py::dict metric = metric_dict(model.metric);
    // Moves the codebook out of the model, so its memory can pass to numpy without a copy;
    // model.codebook must not be used after this.
    const py::tuple book = to_numpy(std::move(model.codebook));
    const auto n = static_cast<py::ssize_t>(reports.size());
    // For window, group and lbg no reports were gathered, so n is 0 and history still has all its
    // keys, each with an empty array.
    py::array_t<std::int32_t> epoch(Shape{n});
    py::array_t<double> cost(Shape{n}), rate(Shape{n}), sum(Shape{n}), largest(Shape{n});
    py::array_t<long long> errors(Shape{n}), steps(Shape{n});
    // Entry i of each array comes from the same report, in the order in which the engine delivered
    // them.
    for (py::ssize_t i = 0; i < n; i++) {
        const cbtrain::EpochReport& r = reports[static_cast<std::size_t>(i)];
        epoch.mutable_data()[i] = r.epoch;
        cost.mutable_data()[i] = r.cost;
        errors.mutable_data()[i] = r.errors;
        steps.mutable_data()[i] = r.steps;
        rate.mutable_data()[i] = r.rate_mean;
        sum.mutable_data()[i] = r.relevance_sum;
        largest.mutable_data()[i] = r.relevance_max;
    }
    py::dict history;
    history["epoch"] = epoch;
    history["cost"] = cost;
    history["errors"] = errors;
    history["steps"] = steps;
    history["rate_mean"] = rate;
    history["relevance_sum"] = sum;
    history["relevance_max"] = largest;
    return py::make_tuple(book[0], book[1], metric, history);
}

py::tuple classify(const py::array& codebook, const py::array& x, const py::object& metric,
                   const py::object& threads) {
    int codes = 0, code_dim = 0, count = 0, dim = 0;
    const float* code_data = float_matrix(codebook, "codebook", codes, code_dim);
    const float* data = float_matrix(x, "X", count, dim);
    // Has to be settled before the engine runs: it walks both sets by row pointer, and a narrower
    // row would be read past its end.
    if (code_dim != dim)
        throw py::value_error("X and the codebook differ in the number of features");
    const cbtrain::Metric m = metric_of(metric, dim);
    py::array_t<std::int32_t> index(Shape{count});
    py::array_t<float> distance(Shape{count});
    // The result arrays are allocated and their raw pointers taken while the GIL is held; the
    // engine then writes through the pointers without touching a Python object.
    int* index_out = index.mutable_data();
    float* distance_out = distance.mutable_data();
    const int n = threads_of(threads);
    {
        py::gil_scoped_release release;
        const cbtrain::VectorSet book = own_codebook(code_data, codes, code_dim, nullptr);
        const Borrowed borrowed(data, count, dim, nullptr);
        if (euclidean(m))
            cbtrain::classify(book, borrowed.view, index_out, distance_out, n);
        else
            cbtrain::metric_classify(book, m, borrowed.view, index_out, distance_out, n);
    }
    return py::make_tuple(index, distance);
}

py::array_t<float> distances(const py::array& codebook, const py::array& x,
                             const py::object& metric, const py::object& threads) {
    int codes = 0, code_dim = 0, count = 0, dim = 0;
    const float* code_data = float_matrix(codebook, "codebook", codes, code_dim);
    const float* data = float_matrix(x, "X", count, dim);
    if (code_dim != dim)
        throw py::value_error("X and the codebook differ in the number of features");
    const cbtrain::Metric m = metric_of(metric, dim);
    // One row per vector of X and one column per code vector, so 1,000 vectors against 20 codes
    // need 20,000 floats, allocated in one piece.
    py::array_t<float> out(Shape{count, codes});
    float* out_data = out.mutable_data();
    const int n = threads_of(threads);
    {
        py::gil_scoped_release release;
        const cbtrain::VectorSet book = own_codebook(code_data, codes, code_dim, nullptr);
        const Borrowed borrowed(data, count, dim, nullptr);
        if (euclidean(m))
            cbtrain::distances(book, borrowed.view, out_data, n);
        else
            cbtrain::metric_distances(book, m, borrowed.view, out_data, n);
    }
    return out;
}

// (probabilities, their logarithms): one column per distinct codebook label
// in increasing order.
py::tuple class_probabilities(const py::array& codebook, const py::array& code_labels,
                              const py::array& x, const py::object& metric,
                              const py::object& threads) {
    int codes = 0, code_dim = 0, count = 0, dim = 0;
    const float* code_data = float_matrix(codebook, "codebook", codes, code_dim);
    const std::int32_t* classes = int_vector(code_labels, "codebook labels", codes);
    const float* data = float_matrix(x, "X", count, dim);
    if (code_dim != dim)
        throw py::value_error("X and the codebook differ in the number of features");
    const cbtrain::Metric m = metric_of(metric, dim);
    const int n = threads_of(threads);
    // Built before the GIL is released, unlike in classify, because the number of result columns
    // depends on its labels: code labels 1, 1, 3 give two columns, the second for class 3.
    const cbtrain::VectorSet book = own_codebook(code_data, codes, code_dim, classes);
    const int columns = cbtrain::codebook_classes(book, nullptr);
    py::array_t<double> p(Shape{count, columns});
    py::array_t<double> log_p(Shape{count, columns});
    double* p_out = p.mutable_data();
    double* log_out = log_p.mutable_data();
    {
        py::gil_scoped_release release;
        const Borrowed borrowed(data, count, dim, nullptr);
        cbtrain::class_probabilities(book, m, borrowed.view, p_out, log_out, n);
    }
    return py::make_tuple(p, log_p);
}

double fit_temperature(const py::array& codebook, const py::array& code_labels, const py::array& x,
                       const py::array& y, const py::object& metric, const py::object& threads) {
    int codes = 0, code_dim = 0, count = 0, dim = 0;
    const float* code_data = float_matrix(codebook, "codebook", codes, code_dim);
    const std::int32_t* classes = int_vector(code_labels, "codebook labels", codes);
    const float* data = float_matrix(x, "X", count, dim);
    const std::int32_t* labels = int_vector(y, "y", count);
    const cbtrain::Metric m = metric_of(metric, dim);
    const int n = threads_of(threads);
    // Lasts until the function returns. The result is a plain double, which pybind11 turns into a
    // Python float after the GIL has been taken back.
    py::gil_scoped_release release;
    const cbtrain::VectorSet book = own_codebook(code_data, codes, code_dim, classes);
    const Borrowed borrowed(data, count, dim, labels);
    return cbtrain::fit_temperature(book, m, borrowed.view, n);
}

py::dict read_metric(const py::bytes& path) {
    const std::string name = file_name(path);
    cbtrain::Metric metric;
    {
        py::gil_scoped_release release;
        metric = cbtrain::read_metric(name.c_str());
    }
    return metric_dict(metric);
}

void write_metric(const py::bytes& path, const py::object& metric) {
    const std::string name = file_name(path);
    // The 0 is only a filler that the dict's own dim replaces. The conversion comes before the
    // release because it reads Python objects.
    const cbtrain::Metric m = metric_of(metric, 0);
    py::gil_scoped_release release;
    cbtrain::write_metric(name.c_str(), m);
}

py::tuple read_vectors(const py::bytes& path) {
    const std::string name = file_name(path);
    cbtrain::VectorSet set;
    {
        py::gil_scoped_release release;
        set = cbtrain::read_vectors(name.c_str());
    }
    // Read before the set is moved from. A file without vectors still yields a (0, dim) matrix, so
    // the number of features is not lost.
    const int dim = set.dim;
    if (set.count == 0) {
        return py::make_tuple(py::array_t<float>(Shape{0, dim}),
                              py::array_t<std::int32_t>(Shape{0}));
    }
    return to_numpy(std::move(set));
}

void write_codebook(const py::bytes& path, const py::array& codebook, const py::array& labels) {
    const std::string name = file_name(path);
    int codes = 0, dim = 0;
    const float* data = float_matrix(codebook, "codebook", codes, dim);
    const std::int32_t* classes = int_vector(labels, "labels", codes);
    py::gil_scoped_release release;
    // own_codebook also brings max_label up to date from the given classes, so the writer gets a
    // complete set and not just vectors.
    const cbtrain::VectorSet book = own_codebook(data, codes, dim, classes);
    cbtrain::write_codebook(name.c_str(), book);
}

}  // namespace

// The pieces of the design that cbtrain.distributed spreads (_parts.cpp).
void bind_parts(py::module_& m);
// Class-name maps (_labels.cpp).
void bind_label_maps(py::module_& m);

PYBIND11_MODULE(_core, m) {
    m.doc() = "The cbtrain engine over numpy arrays (use the cbtrain package).";
    // Catches the engine's error type only. Any other exception leaves the lambda again and
    // pybind11 offers it to its other translators, which is how the type_error and value_error
    // thrown above keep their usual meaning.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const cbtrain::Error& error) {
            raise_error(error);
        }
    });
    m.attr("version") =
        std::to_string(cbtrain::kVersionMajor) + "." + std::to_string(cbtrain::kVersionMinor);
    m.attr("source_hash") = CBTRAIN_SOURCE_HASH;
    // Hands the engine's constants to Python, so that the two layers need not keep separate copies
    // of the same numbers.
    py::dict defaults;
    defaults["codes_per_class"] = cbtrain::kDefaultCodes;
    defaults["alpha"] = cbtrain::kDefaultAlpha;
    defaults["epsilon"] = cbtrain::kDefaultEpsilon;
    defaults["window"] = cbtrain::kDefaultWin;
    defaults["epochs"] = cbtrain::kDefaultEpoch;
    defaults["group_size"] = cbtrain::kDefaultOptN;
    defaults["beta"] = cbtrain::kDefaultBeta;
    m.attr("defaults") = defaults;
    m.attr("alpha_olvq1") = cbtrain::kDefaultAlphaOlvq1;
    // Everything after X and y is keyword-only. Arguments up to start_labels have no default and
    // must be passed, with None for those not wanted; the names given here are the ones callers
    // use, so renaming one breaks them.
    m.def("fit", &fit, py::arg("X"), py::arg("y"), py::kw_only(), py::arg("codes"),
          py::arg("algorithm"), py::arg("alpha"), py::arg("epsilon"), py::arg("window"),
          py::arg("epochs"), py::arg("group_size"), py::arg("verbose"), py::arg("seed"),
          py::arg("start_codebook"), py::arg("start_labels"), py::arg("relevance_rate") = -1.0f,
          py::arg("activation") = "identity", py::arg("beta") = cbtrain::kDefaultBeta,
          py::arg("rank") = 0, py::arg("threads") = py::none(),
          py::arg("start_metric") = py::none(),
          "Trains a codebook on X (float32) with classes y (int32, 1..K); returns (codebook, "
          "labels, metric, the LVQ family's per-epoch reports).");
    m.def("classify", &classify, py::arg("codebook"), py::arg("X"), py::arg("metric") = py::none(),
          py::arg("threads") = py::none(),
          "The nearest code vector of every row of X and its distance (under metric).");
    m.def("distances", &distances, py::arg("codebook"), py::arg("X"),
          py::arg("metric") = py::none(), py::arg("threads") = py::none(),
          "The distance from every row of X to every code vector (under metric).");
    m.def("class_probabilities", &class_probabilities, py::arg("codebook"), py::arg("labels"),
          py::arg("X"), py::arg("metric"), py::arg("threads") = py::none(),
          "Class probabilities and their logarithms, a column per codebook class in increasing "
          "order.");
    m.def("fit_temperature", &fit_temperature, py::arg("codebook"), py::arg("labels"), py::arg("X"),
          py::arg("y"), py::arg("metric") = py::none(), py::arg("threads") = py::none(),
          "The temperature maximising the log-likelihood of y under the class probabilities.");
    m.def("read_metric", &read_metric, py::arg("path"), "Reads a metric file strictly.");
    m.def("write_metric", &write_metric, py::arg("path"), py::arg("metric"),
          "Writes a metric file, replacing path only once every write succeeded.");
    m.def("read_vectors", &read_vectors, py::arg("path"),
          "Reads a vector file with the program's strict reader: (vectors, labels).");
    m.def("write_codebook", &write_codebook, py::arg("path"), py::arg("codebook"),
          py::arg("labels"), "Writes a codebook in the program's layout.");
    // Both add their functions to this same module, so their names must not collide with the ones
    // defined above.
    bind_parts(m);
    bind_label_maps(m);
}
