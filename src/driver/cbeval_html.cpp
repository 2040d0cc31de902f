// The HTML report of cbeval: one self-contained page, every chart inline SVG.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "driver/cbeval.h"

// Power iteration without forming the dim by dim covariance matrix: each pass computes the sum of
// ((x - mean) . v) * (x - mean) over the listed rows, which is that matrix times v up to a
// constant factor. The factor does not matter because v is rescaled to unit length after every
// pass. The cost is about m * dim per pass.
void pca_2d(float** rows, const int* pick, int m, int dim, double* mean, double* axes) {
    for (int k = 0; k < dim; k++)
        mean[k] = 0;
    for (int i = 0; i < m; i++)
        for (int k = 0; k < dim; k++)
            mean[k] += rows[pick[i]][k];
    // With no rows listed the mean becomes 0 instead of 0 / 0. The passes below then find a zero
    // norm and leave both axes at zero.
    for (int k = 0; k < dim; k++)
        mean[k] = m > 0 ? mean[k] / m : 0;
    double* w = Array_1D<double>(dim, "PcaWork");
    for (int a = 0; a < 2; a++) {
        // Axis 0 occupies axes[0 .. dim) and axis 1 axes[dim .. 2 * dim). The second round reads
        // the finished first axis, so the order of the rounds matters.
        double* v = axes + static_cast<long long>(a) * dim;
        // A fixed start that is not orthogonal to a typical axis.
        for (int k = 0; k < dim; k++)
            v[k] = a == 0 ? 1.0 + 0.1 * (k % 7) : ((k % 2 == 0) ? 1.0 : -1.0) + 0.05 * (k % 5);
        double norm = 0;
        for (int iter = 0; iter < 500; iter++) {
            // The start of axis 1 still has a part along axis 0. Without this removal that part
            // would grow fastest, and the iteration would drift back to the first component. When
            // axis 0 is all zero, the subtraction changes nothing.
            if (a == 1) {  // stay orthogonal to the first axis
                double dot = 0;
                for (int k = 0; k < dim; k++)
                    dot += v[k] * axes[k];
                for (int k = 0; k < dim; k++)
                    v[k] -= dot * axes[k];
            }
            for (int k = 0; k < dim; k++)
                w[k] = 0;
            for (int i = 0; i < m; i++) {
                const float* x = rows[pick[i]];
                double proj = 0;
                for (int k = 0; k < dim; k++)
                    proj += (x[k] - mean[k]) * v[k];
                for (int k = 0; k < dim; k++)
                    w[k] += proj * (x[k] - mean[k]);
            }
            // Rounding in the product brings back a little of axis 0, so it is taken out again
            // before the norm is measured. The stored axis 1 then stays orthogonal up to rounding.
            if (a == 1) {
                double dot = 0;
                for (int k = 0; k < dim; k++)
                    dot += w[k] * axes[k];
                for (int k = 0; k < dim; k++)
                    w[k] -= dot * axes[k];
            }
            norm = 0;
            for (int k = 0; k < dim; k++)
                norm += w[k] * w[k];
            norm = std::sqrt(norm);
            // Written as a negated comparison so that a NaN norm leaves the loop too. A zero norm
            // means no spread is left in this direction: a single row, no rows, or axis 1 when dim
            // is 1.
            if (!(norm > 1e-300))
                break;
            // The squared length of the step between two unit vectors. Stopping below 1e-24 means
            // v moved by less than 1e-12; when two components have nearly equal spread,
            // convergence is slow and the cap of 500 passes ends the loop instead.
            double change = 0;
            for (int k = 0; k < dim; k++) {
                const double nv = w[k] / norm;
                change += (nv - v[k]) * (nv - v[k]);
                v[k] = nv;
            }
            if (change < 1e-24)
                break;
        }
        // The loop can leave on a bad norm before v was rescaled, so v may still hold the start
        // values. A zero axis makes project return 0 for that coordinate, and the sign step is
        // skipped.
        if (!(norm > 1e-300)) {
            for (int k = 0; k < dim; k++)
                v[k] = 0;
            continue;
        }
        // The sign that makes the largest component positive.
        int big = 0;
        // v and -v describe the same component, so a rule is needed to keep the map from being
        // mirrored. Equal magnitudes keep the lower index. For example (0.6, -0.8) has its largest
        // component at index 1, which is negative, and becomes (-0.6, 0.8).
        for (int k = 1; k < dim; k++)
            if (std::fabs(v[k]) > std::fabs(v[big]))
                big = k;
        if (v[big] < 0)
            for (int k = 0; k < dim; k++)
                v[k] = -v[k];
    }
    Free1d(w);
}

namespace {

// Escapes byte by byte, covering both quote characters as well as the markup ones, so the result
// fits in element text and in quoted attributes. Names and labels go through here instead of
// straight into text_printf.
void html_text(Text& t, std::string_view s) {
    for (char ch : s) {
        switch (ch) {
            case '&':
                text_append(t, "&amp;", 5);
                break;
            case '<':
                text_append(t, "&lt;", 4);
                break;
            case '>':
                text_append(t, "&gt;", 4);
                break;
            case '"':
                text_append(t, "&quot;", 6);
                break;
            case '\'':
                text_append(t, "&#39;", 5);
                break;
            // Line breaks, tabs and carriage returns are shown as visible two-character sequences,
            // because HTML would otherwise fold them into plain white space.
            case '\n':
                text_append(t, "\\n", 2);
                break;
            case '\t':
                text_append(t, "\\t", 2);
                break;
            case '\r':
                text_append(t, "\\r", 2);
                break;
            default:
                // The cast matters where char is signed: bytes of 0x80 and above would be
                // negative, compare below 0x20, and turn every non-ASCII UTF-8 character into
                // question marks.
                if (static_cast<unsigned char>(ch) < 0x20)
                    text_append(t, "?", 1);
                else
                    text_append(t, &ch, 1);
        }
    }
}

// The name shown for a class: its label when the map has one, else its number;
// cut to limit bytes (whole UTF-8 characters) with an ellipsis when shorter.
void class_name(Text& t, const LabelMap* labels, int cls, std::size_t limit) {
    std::string_view label;
    // The order of the tests matters: label is only set once find_label has succeeded. An empty
    // label falls back to the number, so the chart never shows a blank name.
    if (labels == nullptr || !find_label(*labels, cls, &label) || label.empty()) {
        text_printf(t, "%d", cls);
        return;
    }
    if (label.size() > limit) {
        // label[n] exists because the label is longer than limit. The loop steps back while the
        // byte after the cut is a UTF-8 continuation byte. With limit 14 and a two-byte character
        // at bytes 13 and 14, label[14] is a continuation byte, so n becomes 13 and the whole
        // character is dropped.
        std::size_t n = limit;
        while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80)
            n--;
        // The cut comes before the escaping, so an entity such as the one for an ampersand cannot
        // be split, and limit counts bytes of the label, not of the HTML written.
        html_text(t, label.substr(0, n));
        text_printf(t, "\xE2\x80\xA6");
        return;
    }
    html_text(t, label);
}

// The full name for titles: "3 (label)" or "3".
void class_title(Text& t, const LabelMap* labels, int cls) {
    std::string_view label;
    text_printf(t, "%d", cls);
    if (labels != nullptr && find_label(*labels, cls, &label)) {
        text_printf(t, " (");
        html_text(t, label);
        text_printf(t, ")");
    }
}

// A distinct colour for class index i: hues a golden angle apart.
void class_colour(Text& t, int i) {
    // Neighbouring indices land far apart on the colour wheel: 0 gives hue 0, 1 gives 137.5, 2
    // gives 275.0 and 3 wraps round to 52.5. The lightness also cycles through three values, which
    // helps to separate classes whose hues come close when there are many.
    const double hue = std::fmod(i * 137.50776405, 360.0);
    const int light = i % 3 == 0 ? 45 : i % 3 == 1 ? 35 : 55;
    text_printf(t, "hsl(%.1f,70%%,%d%%)", hue, light);
}

// A zero denominator prints a dash, which keeps "nothing to measure" apart from a real 0.00%;
// percent_hundredths alone would give 0 for both. Otherwise 2 of 3 gives 6667 hundredths and
// prints 66.67%.
void put_pct(Text& t, long long num, long long den) {
    if (den == 0) {
        text_printf(t, "\xE2\x80\x93");
        return;
    }
    const long long h = percent_hundredths(num, den);
    text_printf(t, "%lld.%02lld%%", h / 100, h % 100);
}

// For means that are already fractions between 0 and 1, such as the macro averages. It rounds half
// up to hundredths of a percent: 0.9375 becomes 9375 and prints 93.75%.
void put_fraction_pct(Text& t, extended x) {
    const long long h = static_cast<long long>(std::floor(x * 10000 + 0.5L));
    text_printf(t, "%lld.%02lld%%", h / 100, h % 100);
}

// Position of the class of cls in the sorted all-class list (for its colour).
int colour_index(const int* All, int AllCount, int cls) {
    return class_index(All, AllCount, cls);
}

// Rows are true classes and columns assigned classes, both in the order of cb.Classes. Each cell
// is coloured by its share of its own row, so small classes are as readable as large ones.
void heat_map(Text& t, const EvalData& data, const CodebookEval& cb, const LabelMap* labels) {
    const int K = cb.ClassCount;
    // Checked before the allocation, since both the matrix and the number of SVG cells grow with
    // the square of the class count: 100 classes already give 10000 cells.
    if (K > kMaxHtmlClasses) {
        text_printf(t,
                    "<p class=\"note\">%d classes: too many for a heat map; the text and JSON "
                    "reports list the confusions.</p>\n",
                    K);
        return;
    }
    int** Confusion = Array_2D<int>(K, K, "Confusion");
    confusion_matrix(data.Class, cb.Assigned, data.Num, cb.Classes, K, Confusion);
    // Aims at a matrix about 640 pixels wide with cells of 8 to 36 pixels: 10 classes give 36, 40
    // give 16, and 100 give 6, raised to 8, so the chart grows to 800. The inner max avoids a
    // division by zero when there are no classes.
    const int cell = std::max(8, std::min(36, 640 / std::max(K, 1)));
    // Room for the longest name shown (names are cut to name_len bytes).
    const int name_len = cell >= 14 ? 14 : 10;
    std::size_t longest = 1;
    for (int i = 0; i < K; i++) {
        std::string_view label;
        const bool named =
            labels != nullptr && find_label(*labels, cb.Classes[i], &label) && !label.empty();
        // snprintf with no buffer and size 0 writes nothing and returns the length the number
        // would have.
        const std::size_t n =
            named ? label.size()
                  : static_cast<std::size_t>(std::snprintf(nullptr, 0, "%d", cb.Classes[i]));
        // The extra 1 leaves room for the ellipsis that class_name adds to a cut name. Lengths are
        // in bytes, so labels with multi-byte characters reserve more room than they need.
        longest = std::max(longest, std::min(n, static_cast<std::size_t>(name_len) + 1));
    }
    // Used for both the left and the top margin, because the same names label the rows and the
    // columns. At 6 pixels a byte, a longest name of 15 gives 28 + 90 = 118 pixels.
    const int margin = 28 + 6 * static_cast<int>(longest);
    const int size = cell * K;
    const int font = std::min(13, std::max(8, cell - 4));
    text_printf(t,
                "<svg class=\"heatmap\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
                "height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"confusion "
                "matrix\">\n",
                margin + size + 10, margin + size + 30, margin + size + 10, margin + size + 30);
    text_printf(t,
                "<text x=\"%d\" y=\"12\" class=\"axis\">assigned class \xE2\x86\x92</text>\n"
                "<text x=\"12\" y=\"%d\" class=\"axis\" transform=\"rotate(-90 12 %d)\">"
                "\xE2\x86\x90 true class</text>\n",
                margin, margin + size, margin + size);
    for (int j = 0; j < K; j++) {
        const int x = margin + j * cell + cell / 2;
        text_printf(t,
                    "<text class=\"colname\" x=\"%d\" y=\"%d\" font-size=\"%d\" "
                    "transform=\"rotate(-60 %d %d)\">",
                    x, margin - 4, font, x, margin - 4);
        class_name(t, labels, cb.Classes[j], static_cast<std::size_t>(name_len));
        text_printf(t, "</text>\n");
    }
    for (int i = 0; i < K; i++) {
        // The row total has to be known before the first cell is drawn, as it is the denominator
        // of every share. It is 0 for a class that only the codebook has, and the share is then
        // set to 0.
        long long row = 0;
        for (int j = 0; j < K; j++)
            row += Confusion[i][j];
        const int y = margin + i * cell;
        text_printf(t,
                    "<text class=\"rowname\" x=\"%d\" y=\"%d\" font-size=\"%d\" "
                    "text-anchor=\"end\" dominant-baseline=\"middle\">",
                    margin - 4, y + cell / 2, font);
        class_name(t, labels, cb.Classes[i], static_cast<std::size_t>(name_len));
        text_printf(t, "</text>\n");
        for (int j = 0; j < K; j++) {
            const int n = Confusion[i][j];
            const double f = row > 0 ? static_cast<double>(n) / static_cast<double>(row) : 0;
            // Correct assignments in blue, confusions in red, by share of the row.
            int r = 246, g = 246, b = 246;
            if (n > 0) {
                // The offset of 0.15 keeps even one vector in a large class visibly different from
                // the grey of an empty cell. A diagonal cell with 2 of 10 has f = 0.2 and s =
                // 0.32, which gives rgb(183,203,234); at f = 1 it reaches rgb(31,95,191).
                const double s = 0.15 + 0.85 * f;
                if (i == j) {
                    r = static_cast<int>(255 - s * (255 - 31));
                    g = static_cast<int>(255 - s * (255 - 95));
                    b = static_cast<int>(255 - s * (255 - 191));
                } else {
                    r = static_cast<int>(255 - s * (255 - 200));
                    g = static_cast<int>(255 - s * (255 - 40));
                    b = static_cast<int>(255 - s * (255 - 20));
                }
            }
            text_printf(t,
                        "<rect class=\"cell\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" "
                        "fill=\"rgb(%d,%d,%d)\"><title>true ",
                        margin + j * cell, y, cell, cell, r, g, b);
            class_title(t, labels, cb.Classes[i]);
            text_printf(t, ", assigned ");
            class_title(t, labels, cb.Classes[j]);
            text_printf(t, ": %d of %lld</title></rect>\n", n, row);
            // Counts are written only where the cell has room, which the cell formula allows for
            // up to 26 classes (640 / 26 = 24). Smaller cells still give the count in their title.
            if (cell >= 24 && n > 0)
                text_printf(t,
                            "<text class=\"count\" x=\"%d\" y=\"%d\" font-size=\"%d\" "
                            "text-anchor=\"middle\" dominant-baseline=\"middle\"%s>%d</text>\n",
                            margin + j * cell + cell / 2, y + cell / 2, std::min(11, cell / 3),
                            f > 0.5 ? " fill=\"#fff\"" : "", n);
        }
    }
    // Drawn after the cells so that the frame lies on top of their edges.
    text_printf(t,
                "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                "stroke=\"#999\"/>\n</svg>\n",
                margin, margin, size, size);
    Free2d(Confusion);
}

// Each class gets two bars that share the numerator Correct: precision divides by the vectors
// assigned to the class, recall by the vectors that carry it.
void pr_bars(Text& t, const CodebookEval& cb, const LabelMap* labels) {
    const int K = cb.ClassCount;
    if (K > kMaxHtmlClasses) {
        text_printf(t, "<p class=\"note\">%d classes: too many for bars.</p>\n", K);
        return;
    }
    // Names go in the 110 pixels left of the bars, and the printed values in the 110 to the right.
    // A row of 22 pixels holds two 8-pixel bars, at offsets 1 and 10.
    const int row = 22, left = 110, width = 360;
    const int height = 30 + row * K;
    text_printf(t,
                "<svg class=\"bars\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
                "height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"precision and "
                "recall per class\">\n",
                left + width + 110, height, left + width + 110, height);
    text_printf(t,
                "<rect x=\"%d\" y=\"4\" width=\"12\" height=\"8\" class=\"precision\"/>"
                "<text x=\"%d\" y=\"12\" class=\"axis\">precision</text>"
                "<rect x=\"%d\" y=\"4\" width=\"12\" height=\"8\" class=\"recall\"/>"
                "<text x=\"%d\" y=\"12\" class=\"axis\">recall</text>\n",
                left, left + 16, left + 100, left + 116);
    // Grid lines at 0, 25, 50, 75 and 100 percent, on the same scale as the bars: x = 110, 200,
    // 290, 380 and 470.
    for (int q = 0; q <= 4; q++) {
        const int x = left + width * q / 4;
        text_printf(t,
                    "<line x1=\"%d\" y1=\"20\" x2=\"%d\" y2=\"%d\" class=\"grid\"/>"
                    "<text x=\"%d\" y=\"%d\" class=\"tick\" text-anchor=\"middle\">%d%%</text>\n",
                    x, x, height - 12, x, height - 2, 25 * q);
    }
    for (int i = 0; i < K; i++) {
        const int y = 22 + row * i;
        text_printf(t,
                    "<text class=\"rowname\" x=\"%d\" y=\"%d\" text-anchor=\"end\" "
                    "dominant-baseline=\"middle\">",
                    left - 6, y + row / 2 - 1);
        class_name(t, labels, cb.Classes[i], 16);
        text_printf(t, "</text>\n");
        const struct {
            const char* what;
            long long num, den;
        } m[2] = {{"precision", cb.Correct[i], cb.Predicted[i]},
                  {"recall", cb.Correct[i], cb.Vectors[i]}};
        for (int b = 0; b < 2; b++) {
            // A zero denominator gives a bar of no length, while put_pct prints a dash in the
            // title and the value column, so the reader can tell it from a true zero.
            const double f =
                m[b].den > 0 ? static_cast<double>(m[b].num) / static_cast<double>(m[b].den) : 0;
            text_printf(t,
                        "<rect class=\"bar %s\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"8\">"
                        "<title>",
                        m[b].what, left, y + 1 + 9 * b, width * f);
            class_title(t, labels, cb.Classes[i]);
            text_printf(t, " %s: ", m[b].what);
            put_pct(t, m[b].num, m[b].den);
            text_printf(t, " (%lld/%lld)</title></rect>\n", m[b].num, m[b].den);
        }
        text_printf(t, "<text class=\"value\" x=\"%d\" y=\"%d\" dominant-baseline=\"middle\">",
                    left + width + 6, y + row / 2 - 1);
        put_pct(t, cb.Correct[i], cb.Predicted[i]);
        text_printf(t, " / ");
        put_pct(t, cb.Correct[i], cb.Vectors[i]);
        text_printf(t, "</text>\n");
    }
    text_printf(t, "</svg>\n");
}

// One NaN or infinite component would spoil the mean and both axes for the whole sample, so such
// rows must be kept away from pca_2d.
bool finite_row(const float* x, int dim) {
    for (int k = 0; k < dim; k++)
        if (!std::isfinite(x[k]))
            return false;
    return true;
}

// Up to limit of the n rows, evenly spaced (the same ones every run), those
// with every component finite; returns how many.
int sample_rows(float** rows, int n, int dim, int limit, int* pick) {
    // pick needs room for min(n, limit) entries. With n = 0 the loop does not run, so want is
    // never used as a zero divisor.
    const int want = std::min(n, limit);
    int m = 0;
    for (int i = 0; i < want; i++) {
        // The product is formed in 64 bits because i * n can exceed an int for large data. With n
        // = 5000 and limit 2000, i = 1 gives row 2 and i = 3 gives row 7. As want is at most n,
        // the rows are distinct and ascending; when n is within the limit, r equals i.
        const int r = static_cast<int>(static_cast<long long>(i) * n / want);
        // A row left out here is not replaced by a neighbour, so the result can be smaller than
        // limit even when there are plenty of rows.
        if (finite_row(rows[r], dim))
            pick[m++] = r;
    }
    return m;
}

// Subtracts the mean pca_2d found and takes the dot product with each axis; the second axis starts
// at axes[dim]. Data and code vectors must both go through here with the same mean and axes to be
// comparable on the map.
void project(const float* x, int dim, const double* mean, const double* axes, double* px,
             double* py) {
    double a = 0, b = 0;
    for (int k = 0; k < dim; k++) {
        a += (x[k] - mean[k]) * axes[k];
        b += (x[k] - mean[k]) * axes[dim + k];
    }
    *px = a;
    *py = b;
}

// Maps projected coordinates linearly to pixels inside the padding. x0 lands at 14 and x1 at 626;
// y is flipped because SVG counts downwards, so y0 lands at 426 and y1 at 14. Both ranges must be
// non-empty, which data_map ensures before calling sx or sy.
struct MapFrame {
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    int width = 640, height = 440, pad = 14;
    double sx(double x) const { return pad + (x - x0) / (x1 - x0) * (width - 2 * pad); }
    double sy(double y) const { return height - pad - (y - y0) / (y1 - y0) * (height - 2 * pad); }
};

// Works in two passes: the first projects all the points and finds their extent, the second draws
// them, since no pixel position is known until the frame is complete. The projection is shared
// between codebooks but the frame is not, so a codebook with distant code vectors shows the same
// data at a smaller scale.
void data_map(Text& t, const EvalData& data, const CodebookEval& cb, const int* All, int AllCount,
              const int* pick, int m, const double* mean, const double* axes,
              const LabelMap* labels) {
    int* code_pick = Array_1D<int>(std::min(cb.CodeNum, kMapSample), "CodePick");
    const int mc = sample_rows(cb.CodeBook, cb.CodeNum, data.Dim, kMapSample, code_pick);
    // One index space for both kinds of point: entries 0 .. m - 1 are the sampled data vectors,
    // and m .. m + mc - 1 the sampled code vectors.
    double* px = Array_1D<double>(m + mc, "MapX");
    double* py = Array_1D<double>(m + mc, "MapY");
    MapFrame f;
    bool first = true;
    for (int i = 0; i < m + mc; i++) {
        const float* x = i < m ? data.Matrix[pick[i]] : cb.CodeBook[code_pick[i - m]];
        project(x, data.Dim, mean, axes, &px[i], &py[i]);
        // Points without finite coordinates must not touch the frame. The drawing loop repeats the
        // same test, so the points drawn are exactly those the frame was built from.
        if (!std::isfinite(px[i]) || !std::isfinite(py[i]))
            continue;
        // The first usable point replaces the default range of 0 to 1; otherwise the frame would
        // always include that square, however far away the data lies.
        if (first) {
            f.x0 = f.x1 = px[i];
            f.y0 = f.y1 = py[i];
            first = false;
        }
        f.x0 = std::min(f.x0, px[i]);
        f.x1 = std::max(f.x1, px[i]);
        f.y0 = std::min(f.y0, py[i]);
        f.y1 = std::max(f.y1, py[i]);
    }
    // When all points share one x, the division in sx would be by zero or nearly so. Widening by 1
    // on each side puts them in the middle: 5 becomes the range 4 to 6, and is drawn at x = 320.
    if (!(f.x1 - f.x0 > 1e-12)) {
        f.x0 -= 1;
        f.x1 += 1;
    }
    // The same for y, which happens for example when the second axis is all zero and every point
    // projects to 0.
    if (!(f.y1 - f.y0 > 1e-12)) {
        f.y0 -= 1;
        f.y1 += 1;
    }
    text_printf(t,
                "<svg class=\"map\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
                "height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"data map\">\n"
                "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#fcfcfc\" "
                "stroke=\"#ccc\"/>\n",
                f.width, f.height, f.width, f.height, f.width, f.height);
    // Code vectors come last in the index space, so they are painted over the dots and stay
    // visible in dense areas.
    for (int i = 0; i < m + mc; i++) {
        if (!std::isfinite(px[i]) || !std::isfinite(py[i]))
            continue;
        const bool code = i >= m;
        const int cls = code ? cb.CodeClass[code_pick[i - m]] : data.Class[pick[i]];
        const double x = f.sx(px[i]), y = f.sy(py[i]);
        // The path begins 4 pixels above the point and runs right, down and left, so the diamond
        // is centred on the projected position, not hanging below it.
        if (code)
            text_printf(t, "<path class=\"code\" d=\"M%.1f %.1fl4 4l-4 4l-4 -4z\" fill=\"", x,
                        y - 4);
        else
            text_printf(t, "<circle class=\"point\" cx=\"%.1f\" cy=\"%.1f\" r=\"2.2\" fill=\"", x,
                        y);
        // All holds the classes of every codebook, so the class is found there and keeps one
        // colour on every map, even when the codebooks have different classes.
        class_colour(t, colour_index(All, AllCount, cls));
        text_printf(t, "\"><title>%s ", code ? "code vector" : "vector");
        // Shows the position in the full array, counted from 1, not the position in the sample.
        text_printf(t, "%d, class ", code ? code_pick[i - m] + 1 : pick[i] + 1);
        class_title(t, labels, cls);
        text_printf(t, "</title></%s>\n", code ? "path" : "circle");
    }
    text_printf(t, "</svg>\n");
    Free1d(py);
    Free1d(px);
    Free1d(code_pick);
}

// Uses the position in All directly as the colour index, the same number colour_index finds for a
// class on the map, so All must be the same sorted list in both places.
void legend(Text& t, const int* All, int AllCount, const LabelMap* labels) {
    text_printf(t, "<div class=\"legend\">");
    for (int i = 0; i < AllCount; i++) {
        text_printf(t, "<span class=\"key\"><span class=\"swatch\" style=\"background:");
        class_colour(t, i);
        text_printf(t, "\"></span>");
        class_name(t, labels, All[i], 20);
        text_printf(t, "</span>");
    }
    text_printf(t, "</div>\n");
}

// Bars carry only the codebook number, counted from 1 as in the summary table and the section
// headings; the file name is in the title. The value is placed 6 pixels after the end of its bar,
// so the 90 pixels at the right leave room for it at 100%.
void accuracy_bars(Text& t, const EvalData& data, const CodebookEval* cbs, int count) {
    const int row = 26, left = 40, width = 480;
    const int height = 24 + row * count;
    text_printf(t,
                "<svg class=\"accuracy\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
                "height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"accuracy of "
                "each codebook\">\n",
                left + width + 90, height, left + width + 90, height);
    for (int q = 0; q <= 4; q++) {
        const int x = left + width * q / 4;
        text_printf(t,
                    "<line x1=\"%d\" y1=\"0\" x2=\"%d\" y2=\"%d\" class=\"grid\"/>"
                    "<text x=\"%d\" y=\"%d\" class=\"tick\" text-anchor=\"middle\">%d%%</text>\n",
                    x, x, height - 14, x, height - 2, 25 * q);
    }
    for (int k = 0; k < count; k++) {
        const double f = static_cast<double>(cbs[k].correct) / data.Num;
        const int y = 4 + row * k;
        text_printf(t,
                    "<text class=\"rowname\" x=\"%d\" y=\"%d\" text-anchor=\"end\" "
                    "dominant-baseline=\"middle\">%d</text>\n"
                    "<rect class=\"acc\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\"><title>",
                    left - 6, y + row / 2 - 2, k + 1, left, y, width * f, row - 8);
        html_text(t, cbs[k].name);
        text_printf(t, ": ");
        put_pct(t, cbs[k].correct, data.Num);
        text_printf(t,
                    "</title></rect>\n<text class=\"value\" x=\"%.1f\" y=\"%d\" "
                    "dominant-baseline=\"middle\">",
                    left + width * f + 6, y + row / 2 - 2);
        put_pct(t, cbs[k].correct, data.Num);
        text_printf(t, "</text>\n");
    }
    text_printf(t, "</svg>\n");
}

// The selectors refer to class names written by the functions above, so renaming one means
// changing both. The precision and recall rules colour the bars and their key alike. The text is
// printed through %s, so a percent sign added here must not be doubled.
const char* const kStyle =
    "body{font-family:system-ui,-apple-system,'Segoe UI',sans-serif;margin:24px auto;"
    "max-width:1400px;padding:0 16px;color:#222;background:#fff}\n"
    "h1{font-size:1.5em;margin-bottom:.2em}h2{font-size:1.2em;margin-top:1.6em;"
    "border-bottom:1px solid #ddd;padding-bottom:.2em}h3{font-size:1em;margin:1.2em 0 .4em}\n"
    "code{font-family:ui-monospace,monospace;font-size:.95em}\n"
    "table.summary{border-collapse:collapse;margin:.6em 0}\n"
    "table.summary th,table.summary td{padding:3px 10px;border-bottom:1px solid #e4e4e4;"
    "text-align:right}table.summary th:first-child,table.summary td:first-child{text-align:"
    "left}\n"
    ".note{color:#555}.warn{color:#8a4b00;background:#fff4e0;padding:6px 10px;"
    "border-left:3px solid #e8a33d}\n"
    ".charts{display:flex;flex-wrap:wrap;gap:28px;align-items:flex-start}\n"
    "svg text{font-size:11px;fill:#333}svg text.axis{font-size:12px;fill:#555}"
    "svg text.tick{font-size:10px;fill:#777}svg text.value{font-size:10px;fill:#444}\n"
    "svg .grid{stroke:#e6e6e6}svg .precision{fill:#3b7dd8}svg .recall{fill:#e08a2c}"
    "svg .acc{fill:#3b7dd8}\n"
    "svg .code{stroke:#111;stroke-width:.9}svg .point{opacity:.55}\n"
    ".legend{display:flex;flex-wrap:wrap;gap:4px 12px;max-width:640px;font-size:12px;"
    "margin-top:6px}\n"
    ".key{white-space:nowrap}.swatch{display:inline-block;width:10px;height:10px;"
    "margin-right:4px;border-radius:2px;vertical-align:-1px}\n";

}  // namespace

// Builds the page from top to bottom in one pass over t: the summary table, the comparison chart
// when there are several codebooks, then one section per codebook. The class list and the
// projection are computed once, before the charts that use them, so all sections share colours and
// axes.
void html_report(Text& t, const EvalData& data, const CodebookEval* cbs, int count,
                 const LabelMap* labels) {
    // Every class of every codebook, for one colour per class on every chart.
    long long total = 0;
    for (int k = 0; k < count; k++)
        total += cbs[k].ClassCount;
    // Sized for the sum of all class counts, as the lists are copied in full before duplicates are
    // removed.
    int* All = Array_1D<int>(total, "AllClasses");
    int AllCount = 0;
    for (int k = 0; k < count; k++)
        for (int i = 0; i < cbs[k].ClassCount; i++)
            All[AllCount++] = cbs[k].Classes[i];
    // std::unique only removes neighbours that are equal, and class_index needs ascending order,
    // so the sort must come first. Lists 0 1 2 and 1 2 5 become 0 1 2 5, with AllCount 4.
    std::sort(All, All + AllCount);
    AllCount = static_cast<int>(std::unique(All, All + AllCount) - All);

    // The policy lets the browser load nothing and allows only inline styles, which the style
    // element and the legend's swatches need. A script, image or web font added to the page would
    // be blocked until the policy is changed. The charset must stay UTF-8, because labels and
    // symbols are written as raw UTF-8 bytes.
    text_printf(t,
                "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                "style-src 'unsafe-inline'\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                "<title>cbeval: ");
    html_text(t, data.name);
    text_printf(t, "</title>\n<style>\n%s</style>\n</head>\n<body>\n<h1>Codebook evaluation</h1>\n",
                kStyle);
    text_printf(t, "<p>Data <code>");
    html_text(t, data.name);
    text_printf(t, "</code>: %d vectors of dimension %d, %d classes. cbeval %d.%d.</p>\n", data.Num,
                data.Dim, AllCount, cbtrain::kVersionMajor, cbtrain::kVersionMinor);

    text_printf(t,
                "<table class=\"summary\">\n<tr><th>codebook</th><th>code vectors</th>"
                "<th>accuracy</th><th>balanced accuracy</th><th>macro precision</th>"
                "<th>macro F1</th><th>mean squared distance</th>%s</tr>\n",
                count > 1 ? "<th>only this / only first</th><th>McNemar p</th>" : "");
    for (int k = 0; k < count; k++) {
        const CodebookEval& cb = cbs[k];
        text_printf(t, "<tr><td>%d: <code>", k + 1);
        html_text(t, cb.name);
        text_printf(t, "</code></td><td>%d</td><td>", cb.CodeNum);
        put_pct(t, cb.correct, data.Num);
        text_printf(t, " (%lld/%d)</td><td>", cb.correct, data.Num);
        put_fraction_pct(t, cb.macro_recall);
        text_printf(t, "</td><td>");
        put_fraction_pct(t, cb.macro_precision);
        text_printf(t, "</td><td>");
        put_fraction_pct(t, cb.macro_f1);
        text_printf(t, "</td><td>%f</td>", static_cast<double>(cb.mean_dist));
        // These two cells must appear under the same condition as their headings above, or the
        // columns no longer line up. The first codebook is the reference, so its own row gets
        // dashes.
        if (count > 1) {
            if (k == 0) {
                text_printf(t, "<td>\xE2\x80\x93</td><td>\xE2\x80\x93</td>");
            } else {
                text_printf(t, "<td>%lld / %lld</td><td>", cb.only_this, cb.only_first);
                // A p-value too small even for extended precision arrives as 0; it is shown as an
                // upper bound, since the exact test never gives a true zero.
                if (cb.p > 0)
                    text_printf(t, "%.4Lg", cb.p);
                else
                    text_printf(t, "&lt;1e-4900");
                text_printf(t, "</td>");
            }
        }
        text_printf(t, "</tr>\n");
    }
    text_printf(t, "</table>\n");
    if (count > 1) {
        text_printf(t, "<h2>Accuracy of the codebooks</h2>\n");
        accuracy_bars(t, data, cbs, count);
        text_printf(t,
                    "<p class=\"note\">McNemar's exact test of each codebook against codebook 1: "
                    "the vectors only one of the two classifies correctly.</p>\n");
    }

    // One projection for every codebook: the first two principal components of
    // a repeatable sample of the data.
    int* pick = Array_1D<int>(std::min(data.Num, kMapSample), "MapPick");
    // Sampling and projection are done once, outside the loop, so a data vector has the same
    // projected coordinates for every codebook. Only rows with finite components are in pick, as
    // pca_2d requires.
    const int m = sample_rows(data.Matrix, data.Num, data.Dim, kMapSample, pick);
    double* mean = Array_1D<double>(data.Dim, "PcaMean");
    double* axes = Array_1D<double>(2LL * data.Dim, "PcaAxes");
    pca_2d(data.Matrix, pick, m, data.Dim, mean, axes);

    for (int k = 0; k < count; k++) {
        const CodebookEval& cb = cbs[k];
        text_printf(t, "<section class=\"codebook\">\n<h2>Codebook %d: <code>", k + 1);
        html_text(t, cb.name);
        text_printf(t, "</code> \xE2\x80\x94 accuracy ");
        put_pct(t, cb.correct, data.Num);
        text_printf(t, "</h2>\n");
        // The warnings are totals over all classes of this codebook, and each is printed only when
        // its total is above zero.
        long long nans = 0, zeros = 0;
        for (int i = 0; i < cb.ClassCount; i++) {
            nans += cb.NanCodes[i];
            zeros += cb.ZeroCodes[i];
        }
        if (nans > 0)
            text_printf(t,
                        "<p class=\"warn\">%lld code vectors with NaN components: they are "
                        "never nearest.</p>\n",
                        nans);
        if (zeros > 0)
            text_printf(t,
                        "<p class=\"warn\">%lld all-zero code vectors: rows never designed "
                        "(-c not a power of two?).</p>\n",
                        zeros);
        text_printf(t, "<div class=\"charts\">\n<div>\n<h3>Confusion matrix</h3>\n");
        heat_map(t, data, cb, labels);
        text_printf(t, "</div>\n<div>\n<h3>Precision and recall per class</h3>\n");
        pr_bars(t, cb, labels);
        text_printf(t, "</div>\n<div>\n<h3>Map of the data</h3>\n");
        data_map(t, data, cb, All, AllCount, pick, m, mean, axes, labels);
        legend(t, All, AllCount, labels);
        // m is the number of rows that passed the finite test, so it can be below the sample limit
        // even for large data.
        text_printf(t,
                    "<p class=\"note\">First two principal components of %d of the %d vectors "
                    "(dots, in their true class's colour); code vectors as outlined diamonds. "
                    "Mean squared distance %f.</p>\n",
                    m, data.Num, static_cast<double>(cb.mean_dist));
        text_printf(t, "</div>\n</div>\n</section>\n");
    }
    text_printf(t, "</body>\n</html>\n");
    // These arrays are shared by all the sections, so they can be released only after the last one
    // is written.
    Free1d(axes);
    Free1d(mean);
    Free1d(pick);
    Free1d(All);
}
