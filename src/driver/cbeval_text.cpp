// The text buffer the reports are formed in, and the text report.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "driver/cbeval.h"
#include "store/allo_arr.h"

// ---- Text buffer ------------------------------------------------------------------

namespace {

// Makes room for more bytes past t.size and one extra for the terminating null. The strict test
// keeps that extra byte: with 10 bytes free, a request for 10 grows the buffer. A Text with size
// and cap of 0 passes through here too and gets its first block.
void text_reserve(Text& t, std::size_t more) {
    if (t.cap - t.size > more)
        return;
    // Growing by half keeps the number of reallocations small when text arrives in many short
    // pieces: 4096 becomes 6144.
    std::size_t cap = t.cap < 4096 ? 4096 : t.cap + t.cap / 2;
    // A request too big for that step gets just what it needs: with size 4000 and more 10000, 6144
    // is not enough and cap becomes 14001.
    if (cap - t.size <= more)
        cap = t.size + more + 1;
    // The result goes to p first because a failed realloc leaves the old block allocated, and
    // t.data must still point at it. A null t.data makes this a plain allocation.
    char* p = static_cast<char*>(std::realloc(t.data, cap));
    if (p == nullptr)
        cb_fail(1, "Array_1D Error : %s\n", t.name);
    t.data = p;
    t.cap = cap;
}

}  // namespace

// Formats straight into the free end of the buffer and does it a second time only if the text was
// cut off. String arguments must not point into t's own buffer, since growing may move it.
void text_printf(Text& t, const char* format, ...) {
    text_reserve(t, 256);
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second try needs its own copy, taken beforehand.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(t.data + t.size, t.cap - t.size, format, args);
    va_end(args);
    // n is the full length without the null, even when the output was cut. With 257 bytes free,
    // 256 characters fit; 257 or more lead to the second try.
    if (n >= 0 && static_cast<std::size_t>(n) >= t.cap - t.size) {
        text_reserve(t, static_cast<std::size_t>(n));
        std::vsnprintf(t.data + t.size, t.cap - t.size, format, again);
    }
    va_end(again);
    // A negative n is a formatting error: size stays as it was, and the next write goes over
    // whatever was left there.
    if (n > 0)
        t.size += static_cast<std::size_t>(n);
}

// Appends n raw bytes, which need not end in a null. As the buffer may move before the copy, b
// must not point into it.
void text_append(Text& t, const char* b, std::size_t n) {
    text_reserve(t, n);
    std::memcpy(t.data + t.size, b, n);
    t.size += n;
    // The null is not counted in size, so the next append overwrites it; text_reserve has kept the
    // byte for it.
    t.data[t.size] = '\0';
}

// Leaves t empty but usable: the next append allocates afresh.
void text_free(Text& t) {
    std::free(t.data);
    t.data = nullptr;
    t.size = t.cap = 0;
}

// ---- The text report ------------------------------------------------------------------

namespace {

// One table cell. The view points either into buf or at text owned elsewhere, so it holds only
// until the cell is set again, and a copied Cell would still look into the first one's buf.
struct Cell {
    char buf[48];
    std::string_view view;
};

// to_chars writes no terminating null, so the length comes from the end pointer it returns. The
// longest long long takes 20 characters, well within buf.
void set_int(Cell& c, long long v) {
    const auto r = std::to_chars(c.buf, c.buf + sizeof c.buf, v);
    c.view = std::string_view(c.buf, static_cast<std::size_t>(r.ptr - c.buf));
}

// Keeps only a view of s, which must outlive the use of the cell; the callers here pass string
// literals.
void set_text(Cell& c, const char* s) {
    c.view = s;
}

void set_percent(Cell& c, long long num, long long den) {
    const long long h = percent_hundredths(num, den);
    // h counts hundredths of a percent: 8333 prints as 83.33% and 5 as 0.05%, where the zero
    // padding matters.
    const int n = std::snprintf(c.buf, sizeof c.buf, "%lld.%02lld%%", h / 100, h % 100);
    c.view = std::string_view(c.buf, static_cast<std::size_t>(n));
}

// An exact mean as a percentage with two decimals.
std::string_view percent_of_mean(char* buf, std::size_t size, const ExactMean& m) {
    const long long h = m.hundredths;
    const int n = std::snprintf(buf, size, "%lld.%02lld%%", h / 100, h % 100);
    // The view looks into the caller's buf, so each mean that is printed together with others
    // needs a buffer of its own.
    return std::string_view(buf, static_cast<std::size_t>(n));
}

// A table of rows x cols cells from cell(row, col, Cell&), each column
// right-aligned to its widest cell, two blanks apart. A last column of labels
// (label_col) is left-aligned and not padded; its cells come from label(row).
template <typename CellFn, typename LabelFn>
void text_table(Text& t, long long rows, int cols, CellFn cell, int label_col, LabelFn label) {
    // The maximum below starts from the values Array_1D hands back, so the widths count on zeroed
    // elements.
    std::size_t* width = Array_1D<std::size_t>(cols, "TableWidths");
    Cell c;
    for (long long r = 0; r < rows; r++)
        for (int k = 0; k < cols; k++) {
            // Each cell is formed twice, here to measure and below to print, instead of being
            // stored. The cell function must therefore give the same text both times, or the
            // columns no longer line up.
            cell(r, k, c);
            width[k] = std::max(width[k], c.view.size());
        }
    for (long long r = 0; r < rows; r++) {
        for (int k = 0; k < cols; k++) {
            cell(r, k, c);
            if (k > 0)
                text_append(t, "  ", 2);
            // In a column 7 wide, "12" gets 5 blanks in front. Widths are counted in bytes.
            for (std::size_t pad = c.view.size(); pad < width[k]; pad++)
                text_append(t, " ", 1);
            text_append(t, c.view.data(), c.view.size());
        }
        // Only the sign of label_col counts: a negative value means that label is never called.
        if (label_col >= 0) {
            // The size is kept so that the two separating blanks can be taken back if label
            // appends nothing.
            const std::size_t before = t.size;
            text_append(t, "  ", 2);
            label(r, t);
            if (t.size == before + 2)  // no label: no trailing blanks
                t.size = before;
        }
        // After blanks were taken back, this append also puts the terminating null in its right
        // place again.
        text_append(t, "\n", 1);
    }
    Free1d(width);
}

template <typename CellFn>
void text_table(Text& t, long long rows, int cols, CellFn cell) {
    // The empty label function only fills the parameter; -1 keeps it from being called.
    text_table(t, rows, cols, cell, -1, [](long long, Text&) {});
}

// The class column's label cell for class cls ("label" in the header row).
void label_cell(Text& t, const LabelMap* labels, long long row, const int* Classes) {
    // Row 0 is the header, so table row r belongs to Classes[r - 1]. labels must not be null here;
    // text_one sees to that through label_col.
    if (row == 0) {
        text_append(t, "label", 5);
        return;
    }
    std::string_view label;
    // A class without a label appends nothing, which is what makes text_table drop the blanks
    // before it.
    if (find_label(*labels, Classes[row - 1], &label)) {
        const std::string shown = escaped_label(label);
        text_append(t, shown.data(), shown.size());
    }
}

// Prints the full K x K matrix while K is at most kMaxMatrixClasses; beyond that, a list of at
// most kTopConfusions pairs takes its place.
void text_matrix(Text& t, const EvalData& data, const CodebookEval& cb) {
    const int K = cb.ClassCount;
    if (K <= kMaxMatrixClasses) {
        int** Confusion = Array_2D<int>(K, K, "Confusion");
        confusion_matrix(data.Class, cb.Assigned, data.Num, cb.Classes, K, Confusion);
        text_printf(t, "confusion matrix (rows: true class, columns: assigned class):\n");
        // The extra row and column hold the class numbers, which shifts the indices by one: cell
        // (2, 3) shows Confusion[1][2], the vectors of Classes[1] assigned to Classes[2].
        text_table(t, K + 1, K + 1, [&](long long r, int k, Cell& c) {
            if (r == 0)
                k == 0 ? set_text(c, "") : set_int(c, cb.Classes[k - 1]);
            else
                k == 0 ? set_int(c, cb.Classes[r - 1]) : set_int(c, Confusion[r - 1][k - 1]);
        });
        Free2d(Confusion);
        return;
    }
    int* TrueClass = Array_1D<int>(kTopConfusions, "TrueClass");
    int* AssignedClass = Array_1D<int>(kTopConfusions, "AssignedClass");
    int* Count = Array_1D<int>(kTopConfusions, "Count");
    // found is the number of pairs filled in, and only those rows of the three arrays are printed.
    const int found = top_confusions(data.Class, cb.Assigned, data.Num, kTopConfusions, TrueClass,
                                     AssignedClass, Count);
    if (found == 0) {
        text_printf(t, "most frequent confusions: none\n");
    } else {
        text_printf(t, "most frequent confusions:\n");
        static const char* const head[] = {"true", "assigned", "vectors"};
        text_table(t, found + 1, 3, [&](long long r, int k, Cell& c) {
            if (r == 0)
                set_text(c, head[k]);
            else
                set_int(c, k == 0   ? TrueClass[r - 1]
                           : k == 1 ? AssignedClass[r - 1]
                                    : Count[r - 1]);
        });
    }
    Free1d(Count);
    Free1d(AssignedClass);
    Free1d(TrueClass);
}

// "class 3: 2, class 5: 1" for the classes with a nonzero count.
void per_class_list(Text& t, const CodebookEval& cb, const int* counts) {
    // Puts the comma before every entry but the first printed one, whichever classes were skipped
    // ahead of it.
    bool any = false;
    for (int i = 0; i < cb.ClassCount; i++) {
        if (counts[i] == 0)
            continue;
        text_printf(t, "%sclass %d: %d", any ? ", " : "", cb.Classes[i], counts[i]);
        any = true;
    }
}

}  // namespace

// Counts the classes affected, not the cases: {0, 2, 1} gives 2, where total_of gives 3.
int classes_with(const int* a, int n) {
    int k = 0;
    for (int i = 0; i < n; i++)
        k += a[i] > 0;
    return k;
}

long long total_of(const int* a, int n) {
    // Summed as long long, since int counts may add up to more than an int holds.
    long long s = 0;
    for (int i = 0; i < n; i++)
        s += a[i];
    return s;
}

namespace {

// Writes the whole report on one codebook: accuracy, the per-class tables around the confusions
// and the mean distance, the averages, then the warnings that apply. The per-class arrays of cb
// run parallel to cb.Classes, so one index serves them all.
void text_one(Text& t, const EvalData& data, const CodebookEval& cb, const LabelMap* labels) {
    const int K = cb.ClassCount;
    // Without labels the value -1 keeps text_table from calling label, which would dereference the
    // null pointer.
    const int label_col = labels != nullptr ? 1 : -1;
    auto label = [&](long long r, Text& out) { label_cell(out, labels, r, cb.Classes); };
    {
        Cell c;
        set_percent(c, cb.correct, data.Num);
        text_printf(t, "accuracy: %.*s (%lld/%d)\n\n", static_cast<int>(c.view.size()),
                    c.view.data(), cb.correct, data.Num);
    }

    static const char* const head[] = {"class", "vectors", "correct", "recall", "codes"};
    text_table(
        t, K + 1, 5,
        [&](long long r, int k, Cell& c) {
            if (r == 0)
                return set_text(c, head[k]);
            const int i = static_cast<int>(r - 1);
            switch (k) {
                case 0:
                    return set_int(c, cb.Classes[i]);
                case 1:
                    return set_int(c, cb.Vectors[i]);
                case 2:
                    return set_int(c, cb.Correct[i]);
                case 3:
                    // Recall is correct over vectors: 3 of 4 gives 75.00%. A class with no vectors
                    // has no recall, and the dash also avoids a zero denominator.
                    return cb.Vectors[i] > 0 ? set_percent(c, cb.Correct[i], cb.Vectors[i])
                                             : set_text(c, "-");
                default:
                    return set_int(c, cb.Codes[i]);
            }
        },
        label_col, label);
    text_printf(t, "\n");

    text_matrix(t, data, cb);
    text_printf(t, "\n");
    text_printf(t, "mean squared distance: %f\n", static_cast<double>(cb.mean_dist));

    text_printf(t, "\n");
    static const char* const head2[] = {"class", "assigned", "precision", "recall", "F1"};
    text_table(
        t, K + 1, 5,
        [&](long long r, int k, Cell& c) {
            if (r == 0)
                return set_text(c, head2[k]);
            const int i = static_cast<int>(r - 1);
            switch (k) {
                case 0:
                    return set_int(c, cb.Classes[i]);
                case 1:
                    return set_int(c, cb.Predicted[i]);
                case 2:
                    // Precision divides by the vectors assigned to the class, not by those
                    // belonging to it; it is undefined when none were assigned.
                    return cb.Predicted[i] > 0 ? set_percent(c, cb.Correct[i], cb.Predicted[i])
                                               : set_text(c, "-");
                case 3:
                    return cb.Vectors[i] > 0 ? set_percent(c, cb.Correct[i], cb.Vectors[i])
                                             : set_text(c, "-");
                default: {
                    // F1 as a single fraction, 2 * correct / (vectors + assigned): with 3, 4 and 8
                    // it is 6/12, or 50.00%. The cast comes before the addition so that the sum
                    // cannot overflow an int.
                    const long long den = static_cast<long long>(cb.Vectors[i]) + cb.Predicted[i];
                    return den > 0 ? set_percent(c, 2LL * cb.Correct[i], den) : set_text(c, "-");
                }
            }
        },
        label_col, label);
    char pb[48], rb[48], fb[48];
    const std::string_view p = percent_of_mean(pb, sizeof pb, cb.macro_precision);
    const std::string_view r = percent_of_mean(rb, sizeof rb, cb.macro_recall);
    const std::string_view f = percent_of_mean(fb, sizeof fb, cb.macro_f1);
    // Balanced accuracy is the same figure as the macro recall, so r is passed twice.
    text_printf(t,
                "macro average over %d classes with vectors: precision %.*s, recall %.*s, "
                "F1 %.*s\nbalanced accuracy: %.*s\n",
                cb.macro_classes, static_cast<int>(p.size()), p.data(), static_cast<int>(r.size()),
                r.data(), static_cast<int>(f.size()), f.data(), static_cast<int>(r.size()),
                r.data());

    // nans and zeros count code vectors, while uncovered counts classes; the warnings below word
    // them accordingly.
    const long long nans = total_of(cb.NanCodes, K);
    const long long zeros = total_of(cb.ZeroCodes, K);
    const int uncovered = classes_with(cb.Uncovered, K);
    if (nans > 0 || zeros > 0 || uncovered > 0)
        text_printf(t, "\n");
    if (uncovered > 0) {
        text_printf(t,
                    "warning: %d class%s with vectors but no code vectors, always misclassified: ",
                    uncovered, uncovered == 1 ? "" : "es");
        per_class_list(t, cb, cb.Uncovered);
        text_printf(t, "\n");
    }
    if (classes_with(cb.Mismatched, K) > 0) {
        // The range is taken over the class numbers of all code vectors; reading it needs CodeNum
        // to be at least 1.
        const int* low = std::min_element(cb.CodeClass, cb.CodeClass + cb.CodeNum);
        const int* high = std::max_element(cb.CodeClass, cb.CodeClass + cb.CodeNum);
        text_printf(t,
                    "warning: class numbers that do not match the codebook's (%d to %d; labels "
                    "counted from 0, or another codebook's data?): ",
                    *low, *high);
        per_class_list(t, cb, cb.Mismatched);
        text_printf(t, "\n");
    }
    if (nans > 0) {
        text_printf(t, "warning: %lld code vector%s with NaN components, never nearest: ", nans,
                    nans == 1 ? "" : "s");
        per_class_list(t, cb, cb.NanCodes);
        text_printf(t, "\n");
    }
    if (zeros > 0) {
        text_printf(t,
                    "warning: %lld all-zero code vector%s beside designed ones, rows never "
                    "designed (-c not a power of two?): ",
                    zeros, zeros == 1 ? "" : "s");
        per_class_list(t, cb, cb.ZeroCodes);
        text_printf(t, "\n");
    }
}

}  // namespace

void format_p(char* buf, std::size_t size, extended p, extended log10p) {
    if (p > 0) {
        std::snprintf(buf, size, "%.4Lg", p);
        return;
    }
    // The mantissa rounded to four digits may reach 10: then 1.000 and the
    // next power.
    long long e = static_cast<long long>(std::floor(log10p));
    long long digits = std::llround(std::pow(10.0L, log10p - static_cast<extended>(e)) * 1000);
    // With log10p = -5000.00001 the mantissa 9.99977 rounds to 10000 thousandths, so the output is
    // 1.000e-5000.
    if (digits >= 10000) {
        digits = 1000;
        e++;
    }
    std::snprintf(buf, size, "%lld.%03llde%lld", digits / 1000, digits % 1000, e);
}

// A single codebook gets its report without a heading. Several get numbered reports, followed by a
// table that sets each against the first.
void text_report(Text& t, const EvalData& data, const CodebookEval* codebooks, int count,
                 const LabelMap* labels) {
    if (count == 1) {
        text_one(t, data, codebooks[0], labels);
        return;
    }
    for (int k = 0; k < count; k++) {
        text_printf(t, "%scodebook %d: %s\n", k > 0 ? "\n" : "", k + 1, codebooks[k].name);
        text_one(t, data, codebooks[k], labels);
    }
    text_printf(t, "\ncomparison on the %d vectors (McNemar's exact test against codebook 1):\n",
                data.Num);
    static const char* const head[] = {"codebook",  "accuracy",   "correct",
                                       "only this", "only first", "p-value"};
    text_table(
        t, count + 1, 6,
        [&](long long r, int k, Cell& c) {
            if (r == 0)
                return set_text(c, head[k]);
            const CodebookEval& cb = codebooks[r - 1];
            switch (k) {
                case 0:
                    return set_int(c, r);
                case 1:
                    return set_percent(c, cb.correct, data.Num);
                case 2:
                    return set_int(c, cb.correct);
                case 3:
                    // Row 1 is codebook 1 itself, the reference of the comparison, so this column
                    // and the next two show a dash.
                    return r == 1 ? set_text(c, "-") : set_int(c, cb.only_this);
                case 4:
                    return r == 1 ? set_text(c, "-") : set_int(c, cb.only_first);
                default:
                    if (r == 1)
                        return set_text(c, "-");
                    format_p(c.buf, sizeof c.buf, cb.p, cb.log10p);
                    // Set by hand because format_p writes a null-terminated string into the cell's
                    // own buffer.
                    c.view = c.buf;
            }
        },
        1,
        [&](long long r, Text& out) {
            // The file names go through the label column, so they stand last, left-aligned and
            // unpadded whatever their length.
            const char* name = r == 0 ? "codefile" : codebooks[r - 1].name;
            text_append(out, name, std::strlen(name));
        });
}
