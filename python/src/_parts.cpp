// The pieces of a class's LBG design that cbtrain.distributed spreads over a
// cluster. Every function is pure on numpy arrays (except the in-place codebook
// updates of the client-side steps), so a task can run on any worker and be
// rerun when one is lost. Extended sums travel as numpy longdouble arrays: on
// x86-64 Linux those are the 80-bit format itself, so pickling keeps every bit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "cbtrain/cbtrain.h"
#include "lbg/lbg_part.h"

namespace py = pybind11;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Extendeds = py::array_t<long double, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Counts = py::array_t<long long, py::array::c_style | py::array::forcecast>;

// numpy stores each longdouble in 16 bytes, ten of value and six of padding. The bindings copy and
// index those buffers as long double, so the C++ type must have the same size or the elements
// would not line up.
static_assert(sizeof(long double) == 16, "numpy longdouble must hold the 80-bit format");

// Row pointers over a C-ordered (rows, dim) block.
struct Rows {
    // Borrowed pointers into the numpy buffer: the array must outlive the Rows and must not be
    // resized meanwhile.
    std::vector<float*> ptr;
    int count = 0;
    int dim = 0;
};

// Builds the pointers without copying any data. The element type and memory order are not checked
// here: the caller must pass C-ordered float32, which the Floats parameters and codebook_rows
// guarantee.
Rows rows_of(const py::array& a, const char* what) {
    if (a.ndim() != 2)
        throw py::value_error(std::string(what) + " must be 2-dimensional, got " +
                              std::to_string(a.ndim()) + " dimensions");
    // 0x7fffffff is the largest int; beyond it the casts to count and dim below would lose the
    // real size.
    if (a.shape(0) > 0x7fffffff || a.shape(1) > 0x7fffffff)
        throw py::value_error(std::string(what) + " is too large");
    Rows r;
    r.count = static_cast<int>(a.shape(0));
    r.dim = static_cast<int>(a.shape(1));
    // With no rows one null entry is kept, so ptr.data() still points at an element.
    r.ptr.resize(r.count > 0 ? r.count : 1);
    // Dropping const lets one Rows type serve both read-only inputs and codebooks that are
    // written. Only rows from codebook_rows, or of an array made here, may be written through.
    auto* base = static_cast<float*>(const_cast<void*>(a.data()));
    // The offset is widened before multiplying: row 70000 of 40000 features starts at element
    // 2,800,000,000, which an int cannot hold.
    for (int i = 0; i < r.count; i++)
        r.ptr[i] = base + static_cast<long long>(i) * r.dim;
    return r;
}

// A codebook the client updates in place: float32, C order, writable.
Rows codebook_rows(py::array& a) {
    // The argument comes as a plain py::array and is refused if it does not fit. A Floats
    // parameter would convert a float64 or strided array into a temporary, and the update would go
    // there instead of into the caller's codebook.
    if (!py::isinstance<py::array_t<float>>(a) || !(a.flags() & py::array::c_style) ||
        !a.writeable())
        throw py::type_error("codebook must be a writable C-ordered float32 array");
    return rows_of(a, "codebook");
}

// Row pointers carry no length, so a partition of another width would be read past the end of its
// rows or out of step with the codebook.
void check_dim(const Rows& x, int dim) {
    if (x.dim != dim)
        throw py::value_error("partition has " + std::to_string(x.dim) +
                              " features, the codebook " + std::to_string(dim));
}

// Callers pass the total element count, so shape does not matter: a (2, 3) array counts as 6
// entries.
void check_length(py::ssize_t got, py::ssize_t want, const char* what) {
    if (got != want)
        throw py::value_error(std::string(what) + " has " + std::to_string(got) +
                              " entries, expected " + std::to_string(want));
}

// Holds the Lloyd state on the Python side between calls of part_update, which advances it through
// the public member; Python itself sees only read-only properties.
class Lloyd {
  public:
    LloydState state;
    int passes() const { return state.passes; }
    float previous() const { return state.previous; }
    // Returned as a one-element longdouble array, because a Python float has 53 significant bits
    // and would round the 64-bit significand.
    py::array last() const {
        Extendeds out(1);
        *out.mutable_data() = state.last;
        return std::move(out);
    }
};

}  // namespace

void bind_parts(py::module_& m) {
    m.def(
        "part_assign",
        [](const Floats& codebook, const Floats& X) {
            Rows c = rows_of(codebook, "codebook");
            Rows x = rows_of(X, "partition");
            check_dim(x, c.dim);
            Ints labels(x.count);
            py::array_t<float> dists(x.count);
            {
                // Arrays are created before this scope and the tuple after it, since both need the
                // interpreter lock. Inside, only raw buffers are touched, so other Python threads
                // can run, but they must not change these arrays meanwhile.
                py::gil_scoped_release free;
                part_assign(c.ptr.data(), c.count, x.ptr.data(), x.count, x.dim,
                            labels.mutable_data(), dists.mutable_data());
            }
            return py::make_tuple(labels, dists);
        },
        "Labels (int32) and reported distances (float32) of a partition's rows against "
        "every code vector.",
        py::arg("codebook"), py::arg("X"));

    // Calls are chained: the four results of one partition are the first four arguments for the
    // next. Float addition depends on order, so repeatable sums need the partitions folded in a
    // fixed order.
    m.def(
        "part_fold",
        [](const Extendeds& distortion, const Floats& sums, const Counts& counts, long long nvec,
           const Floats& X, const Ints& labels, const Floats& dists) {
            check_length(distortion.size(), 1, "distortion");
            Rows x = rows_of(X, "partition");
            // The number of cells comes from the rows of sums, as no codebook is passed; counts
            // and labels are checked against it.
            if (sums.ndim() != 2 || sums.shape(1) != x.dim)
                throw py::value_error("cell sums do not match the partition's features");
            const int n = static_cast<int>(sums.shape(0));
            check_length(counts.size(), n, "counts");
            check_length(labels.size(), x.count, "labels");
            check_length(dists.size(), x.count, "distances");
            const int* lab = labels.data();
            // Labels select the cell whose sums and count are updated, so they are checked before
            // the fold: with n = 4, labels 0 to 3 pass and 4 or -1 is refused.
            for (int t = 0; t < x.count; t++)
                if (lab[t] < 0 || lab[t] >= n)
                    throw py::value_error("label out of range of the cells");
            Extendeds d(1);
            py::array_t<float> s({sums.shape(0), sums.shape(1)});
            Counts c(n);
            // The fold writes in place, and an argument that already has the right type and order
            // arrives without a copy. Working on copies keeps the caller's running sums intact, so
            // the same call can be repeated.
            std::memcpy(s.mutable_data(), sums.data(), sizeof(float) * sums.size());
            std::memcpy(c.mutable_data(), counts.data(), sizeof(long long) * n);
            PartSums ps;
            // The distortion and nvec are held in ps by value, unlike the sums and counts, so they
            // have to be read back from ps after the fold.
            ps.distortion = *distortion.data();
            ps.sums = s.mutable_data();
            ps.counts = c.mutable_data();
            ps.nvec = nvec;
            {
                py::gil_scoped_release free;
                part_fold(ps, x.ptr.data(), lab, dists.data(), x.count, x.dim, n);
            }
            *d.mutable_data() = ps.distortion;
            return py::make_tuple(d, s, c, ps.nvec);
        },
        "Carries one partition into the running sums (distortion, cell sums, counts, "
        "rows) of a Lloyd pass; returns the new sums.",
        py::arg("distortion"), py::arg("sums"), py::arg("counts"), py::arg("nvec"), py::arg("X"),
        py::arg("labels"), py::arg("dists"));

    // No pickle support is registered, so an instance stays in the process that made it.
    py::class_<Lloyd>(m, "LloydState", "Where a class's Lloyd iteration stands between passes.")
        .def(py::init<>())
        .def_property_readonly("passes", &Lloyd::passes)
        .def_property_readonly("previous", &Lloyd::previous)
        .def_property_readonly("last", &Lloyd::last);

    // Ends a pass, once the sums of all its partitions have been folded. The codebook and the
    // state change in place, so unlike the folds this step must not simply be repeated.
    m.def(
        "part_update",
        [](Lloyd& lloyd, py::array codebook, const Extendeds& distortion, const Floats& sums,
           const Counts& counts, long long nvec, int verbose) {
            Rows c = codebook_rows(codebook);
            check_length(distortion.size(), 1, "distortion");
            // Fewer cells than codebook rows are allowed, for a codebook still growing by splits:
            // with 8 rows and 4 cells, n is 4 and only rows 0 to 3 take part.
            if (sums.ndim() != 2 || sums.shape(0) > c.count || sums.shape(1) != c.dim)
                throw py::value_error("cell sums do not match the codebook");
            const int n = static_cast<int>(sums.shape(0));
            check_length(counts.size(), n, "counts");
            PartSums ps;
            ps.distortion = *distortion.data();
            // PartSums has writable pointers because part_fold updates through them; here they
            // refer directly to the arguments' buffers, with no copy.
            ps.sums = const_cast<float*>(sums.data());
            ps.counts = const_cast<long long*>(counts.data());
            ps.nvec = nvec;
            std::string log;
            const bool more =
                part_lloyd_update(lloyd.state, c.ptr.data(), n, c.dim, ps, verbose, log);
            return py::make_tuple(more, log);
        },
        "Normalises and tests the distortion; unless the iteration stops, moves the "
        "first n code vectors to their centroids in place. Returns (more, log).",
        py::arg("state"), py::arg("codebook"), py::arg("distortion"), py::arg("sums"),
        py::arg("counts"), py::arg("nvec"), py::arg("verbose"));

    // Chained like part_fold: each result is the sums argument for the next partition, and the
    // input array is left as it was.
    m.def(
        "part_mean_fold",
        [](const Extendeds& sums, const Floats& X) {
            Rows x = rows_of(X, "partition");
            check_length(sums.size(), x.dim, "mean sums");
            Extendeds out(x.dim);
            std::memcpy(out.mutable_data(), sums.data(), sizeof(long double) * x.dim);
            {
                py::gil_scoped_release free;
                part_mean_fold(out.mutable_data(), x.ptr.data(), x.count, x.dim);
            }
            return out;
        },
        "Carries one partition into the class mean's extended component sums.", py::arg("sums"),
        py::arg("X"));

    // The dimension is taken from the length of sums. The mean becomes float32 only here, after
    // all partitions were added in extended precision.
    m.def(
        "part_mean_finish",
        [](const Extendeds& sums, long long nvec) {
            py::array_t<float> mean(sums.size());
            part_mean_finish(sums.data(), nvec, static_cast<int>(sums.size()), mean.mutable_data());
            return mean;
        },
        "The class mean from its extended sums and vector count.", py::arg("sums"),
        py::arg("nvec"));

    m.def(
        "part_split",
        [](py::array codebook, long long n) {
            Rows c = codebook_rows(codebook);
            // Splitting doubles the vectors in use, so the codebook must already have room: of 8
            // rows, n = 4 can be split, while n = 5 would need 10 and is refused.
            if (n < 1 || 2 * n > c.count)
                throw py::value_error("cannot split " + std::to_string(n) + " of " +
                                      std::to_string(c.count) + " code vectors");
            part_split(c.ptr.data(), n, c.dim);
        },
        "Splits code vectors 0 .. n-1 into 0 .. 2n-1 in place.", py::arg("codebook"), py::arg("n"));

    m.def(
        "part_design",
        [](const Floats& X, int codes, int verbose) {
            if (codes < 1)
                throw py::value_error("codes must be at least 1");
            Rows x = rows_of(X, "class");
            py::array_t<float> book(
                {static_cast<py::ssize_t>(codes), static_cast<py::ssize_t>(x.dim)});
            // A new numpy array is not initialised, so it is cleared for the rows the design does
            // not reach.
            std::memset(book.mutable_data(), 0, sizeof(float) * book.size());
            // These rows point into book, so the design writes straight into the array that is
            // returned.
            Rows c = rows_of(book, "codebook");
            std::string log;
            {
                py::gil_scoped_release free;
                part_design(c.ptr.data(), x.ptr.data(), codes, x.count, x.dim, verbose, log);
            }
            return py::make_tuple(book, log);
        },
        "The design of one class held whole: codes rows (those past the reached count "
        "zero) and the -v lines after the class line.",
        py::arg("X"), py::arg("codes"), py::arg("verbose") = 0);

    m.def(
        "part_design_exact",
        [](const Floats& X, int codes, int verbose, int threads) {
            if (codes < 1)
                throw py::value_error("codes must be at least 1");
            Rows x = rows_of(X, "class");
            // The view takes a label for each row; giving all of them 1 makes the whole input a
            // single class.
            std::vector<int> ones(static_cast<std::size_t>(x.count), 1);
            cbtrain::VectorView view;
            view.rows = x.ptr.data();
            view.labels = ones.data();
            view.count = x.count;
            view.dim = x.dim;
            cbtrain::Settings settings;
            settings.codes = codes;
            settings.verbose = verbose;
            settings.threads = threads;
            std::string log;
            cbtrain::Sink sink;
            sink.context = &log;
            // The lambda captures nothing, so the string reaches it through sink.context. It
            // appends to a std::string only, which needs no interpreter lock while the design
            // runs.
            sink.write = [](void* context, const char* text, std::size_t length) {
                static_cast<std::string*>(context)->append(text, length);
            };
            // Declared outside the unlocked scope so that the result is still there for the copy
            // below.
            cbtrain::VectorSet book;
            {
                py::gil_scoped_release free;
                book = cbtrain::design_exact(view, settings, sink);
            }
            // Sized by the rows the design returned, not by codes: 256 codes asked of 10 distinct
            // vectors give a 10-row array.
            py::array_t<float> out(
                {static_cast<py::ssize_t>(book.count), static_cast<py::ssize_t>(x.dim)});
            // Rows are reached through separate pointers, so each is copied on its own into the
            // contiguous array, which no longer depends on book once this returns.
            for (int i = 0; i < book.count; i++)
                std::memcpy(out.mutable_data() + static_cast<std::size_t>(i) * x.dim, book.rows[i],
                            sizeof(float) * static_cast<std::size_t>(x.dim));
            return py::make_tuple(out, log);
        },
        "The exact design of one class held whole (labelled 1): its rows (codes, or its "
        "distinct vectors when fewer) and the lines the design printed.",
        py::arg("X"), py::arg("codes"), py::arg("verbose") = 0, py::arg("threads") = 1);

    // Bound without a wrapper, as there are no arrays to check or copy; pybind11 converts the
    // argument and the result.
    m.def("part_class_line", &part_class_line, py::arg("c"));
    m.def("part_count_line", &part_count_line, py::arg("n"));
}
