// The HTML report's pictures: the map of the data (principal components or the
// metric's leading eigenvectors), the learnt metric (relevance profile and the
// eigenvalues of Lambda) and the code vectors as images.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "driver/cbeval.h"
#include "driver/cbeval_html.h"
#include "store/label_map.h"
#include "store/reread.h"

// v, or -v: the sign that makes its largest component (the first of equal
// ones) positive, so that axes and eigenvectors come out the same every run.
static void largest_positive(double* v, int n) {
    // The strict comparison keeps the first of several equally large components, so (-2, 2)
    // becomes (2, -2). The vector needs at least one component; an all-zero vector is left as it
    // is.
    int big = 0;
    for (int k = 1; k < n; k++)
        if (std::fabs(v[k]) > std::fabs(v[big]))
            big = k;
    if (v[big] < 0)
        for (int k = 0; k < n; k++)
            v[k] = -v[k];
}

// Power iteration, run once for each of the two axes: v is multiplied by the scatter matrix of the
// picked rows and made unit again until it stops moving. The rows must be finite, since one NaN or
// infinity would spoil the mean. mean needs room for dim values and axes for 2 x dim.
void pca_2d(float** rows, const int* pick, int m, int dim, double* mean, double* axes) {
    for (int k = 0; k < dim; k++)
        mean[k] = 0;
    for (int i = 0; i < m; i++)
        for (int k = 0; k < dim; k++)
            mean[k] += rows[pick[i]][k];
    for (int k = 0; k < dim; k++)
        mean[k] = m > 0 ? mean[k] / m : 0;
    double* w = Array_1D<double>(dim, "PcaWork");
    for (int a = 0; a < 2; a++) {
        double* v = axes + static_cast<long long>(a) * dim;
        // A fixed start that is not orthogonal to a typical axis.
        for (int k = 0; k < dim; k++)
            v[k] = a == 0 ? 1.0 + 0.1 * (k % 7) : ((k % 2 == 0) ? 1.0 : -1.0) + 0.05 * (k % 5);
        double norm = 0;
        for (int iter = 0; iter < 500; iter++) {
            // The first axis is removed from v before the multiplication and from w after it.
            // Rounding brings back a trace of it in each pass, and as the direction of largest
            // variance it would grow until the second axis turned into the first.
            if (a == 1) {  // stay orthogonal to the first axis
                double dot = 0;
                for (int k = 0; k < dim; k++)
                    dot += v[k] * axes[k];
                for (int k = 0; k < dim; k++)
                    v[k] -= dot * axes[k];
            }
            for (int k = 0; k < dim; k++)
                w[k] = 0;
            // The scatter matrix times v, summed row by row as (x - mean) * ((x - mean) . v). This
            // costs m * dim a pass and needs no dim x dim matrix. The sum isn't divided by m
            // because w is normalised next.
            for (int i = 0; i < m; i++) {
                const float* x = rows[pick[i]];
                double proj = 0;
                for (int k = 0; k < dim; k++)
                    proj += (x[k] - mean[k]) * v[k];
                for (int k = 0; k < dim; k++)
                    w[k] += proj * (x[k] - mean[k]);
            }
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
            // No spread is left in this direction. The negated test also stops on a NaN. norm
            // keeps its value after the loop, where the same test tells this exit from
            // convergence.
            if (!(norm > 1e-300))
                break;
            double change = 0;
            for (int k = 0; k < dim; k++) {
                const double nv = w[k] / norm;
                change += (nv - v[k]) * (nv - v[k]);
                v[k] = nv;
            }
            // change is a squared length, so the loop ends once the unit vector moves by less than
            // 1e-12. Slow convergence, as with two nearly equal variances, is cut off at 500
            // passes and the last v is used.
            if (change < 1e-24)
                break;
        }
        if (!(norm > 1e-300)) {
            // An axis without variance becomes zero, so project gives 0 for that coordinate and
            // map_section widens the empty range. This happens to the second axis when dim is 1 or
            // the rows lie on a line, and to both when the rows are all equal or none were picked.
            for (int k = 0; k < dim; k++)
                v[k] = 0;
            continue;
        }
        largest_positive(v, dim);
    }
    Free1d(w);
}

void symmetric_eigen(double* a, int n, double* values, double* vectors) {
    // v collects the product of all rotations, starting from the identity. When a has become
    // diagonal, column c of v is the eigenvector for a[c][c].
    double* v = Array_1D<double>(static_cast<long long>(n) * n, "EigenVectors");
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            v[static_cast<long long>(i) * n + j] = i == j ? 1 : 0;
    const auto at = [n](double* m, int i, int j) -> double& {
        return m[static_cast<long long>(i) * n + j];
    };
    for (int sweep = 0; sweep < 100; sweep++) {
        double off = 0, diag = 0;
        for (int i = 0; i < n; i++) {
            diag += at(a, i, i) * at(a, i, i);
            for (int j = i + 1; j < n; j++)
                off += at(a, i, j) * at(a, i, j);
        }
        // Both sums are of squares, so 1e-30 means off-diagonal entries about 1e-15 of the
        // diagonal's size. The test comes before the sweep, so a matrix that is already diagonal
        // isn't rotated, and its negated form also ends the loop on a NaN.
        if (!(off > 1e-30 * diag) || off == 0)
            break;
        for (int p = 0; p < n; p++)
            for (int q = p + 1; q < n; q++) {
                const double apq = at(a, p, q);
                // Nothing to zero here, and theta would divide by zero.
                if (apq == 0)
                    continue;
                // The rotation that zeroes a[p][q] (the smaller angle).
                const double theta = (at(a, q, q) - at(a, p, p)) / (2 * apq);
                // Taking +1 for theta = 0 keeps |tn| at most 1, a turn of no more than 45 degrees,
                // which the convergence of the method relies on. For [[2, 1], [1, 2]], theta is 0,
                // tn is 1 and c = s = 0.7071, and the diagonal becomes 1 and 3.
                const double tn =
                    (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(tn * tn + 1), s = tn * c;
                // Columns p and q first, then rows p and q of the result: together they multiply a
                // by the rotation on the right and its transpose on the left, which keeps it
                // symmetric with the same eigenvalues. Both old entries are read before either is
                // overwritten.
                for (int k = 0; k < n; k++) {
                    const double akp = at(a, k, p), akq = at(a, k, q);
                    at(a, k, p) = c * akp - s * akq;
                    at(a, k, q) = s * akp + c * akq;
                }
                for (int k = 0; k < n; k++) {
                    const double apk = at(a, p, k), aqk = at(a, q, k);
                    at(a, p, k) = c * apk - s * aqk;
                    at(a, q, k) = s * apk + c * aqk;
                }
                for (int k = 0; k < n; k++) {  // columns of v are the vectors
                    const double vkp = at(v, k, p), vkq = at(v, k, q);
                    at(v, k, p) = c * vkp - s * vkq;
                    at(v, k, q) = s * vkp + c * vkq;
                }
            }
    }
    int* order = Array_1D<int>(n, "EigenOrder");
    for (int i = 0; i < n; i++)
        order[i] = i;
    // Only the indices are sorted; a and v stay in place and are read through order. A diagonal of
    // 1, 3 gives order 1, 0 and values 3, 1.
    std::stable_sort(order, order + n, [&](int x, int y) { return at(a, x, x) > at(a, y, y); });
    for (int r = 0; r < n; r++) {
        const int c = order[r];
        values[r] = at(a, c, c);
        double* row = vectors + static_cast<long long>(r) * n;
        // Column c of v becomes row r of the result, so vectors must not share memory with a,
        // whose diagonal is still being read.
        for (int k = 0; k < n; k++)
            row[k] = at(v, k, c);
        largest_positive(row, n);
    }
    Free1d(order);
    Free1d(v);
}

int sample_rows(float** rows, int n, int dim, int limit, int* pick) {
    const int want = std::min(n, limit);
    int m = 0;
    for (int i = 0; i < want; i++) {
        // Row i * n / want: with n = 10 and limit = 4 these are rows 0, 2, 5 and 7. As want is at
        // most n, the rows are distinct and ascending. The product is formed in long long because
        // i * n can pass the range of int.
        const int r = static_cast<int>(static_cast<long long>(i) * n / want);
        bool finite = true;
        for (int k = 0; k < dim && finite; k++)
            finite = std::isfinite(rows[r][k]);
        // A row with a NaN or infinity is dropped and not replaced by a neighbour, so the result
        // can be below limit even when n is larger.
        if (finite)
            pick[m++] = r;
    }
    return m;
}

// Ten colours that stay apart on white (dark enough for a thin mark), and
// three shapes: class index i gets colour i % 10 and shape (i / 10) % 3.
static const char* const kPalette[10] = {"#1f77b4", "#d95f02", "#2ca02c", "#d62728", "#7b4fa8",
                                         "#8c564b", "#e7298a", "#5f5f5f", "#a6a600", "#17a0b5"};

// The element is left open so that the caller can put a title inside it; the caller must then
// close it with the returned tag name. i must not be negative, as it indexes the palette. Class 12
// gets colour 2 and a square; class 37 gets colour 7 and a circle, the same as class 7.
const char* class_marker(Text& t, int i, double x, double y, double r, const char* cls) {
    const char* fill = kPalette[i % 10];
    switch ((i / 10) % 3) {
        case 0:
            text_printf(t, "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"%s\">",
                        cls, x, y, r, fill);
            return "circle";
        // A side of 1.8 r gives an area of 3.24 r^2, close to the circle's 3.14 r^2, so neither
        // shape looks heavier.
        case 1:
            text_printf(t,
                        "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                        "fill=\"%s\">",
                        cls, x - r * 0.9, y - r * 0.9, r * 1.8, r * 1.8, fill);
            return "rect";
        // A triangle pointing up: y grows downwards in SVG, so the tip is at y - 1.2 r and the
        // base at y + 0.75 r.
        default:
            text_printf(t, "<path class=\"%s\" d=\"M%.1f %.1fL%.1f %.1fL%.1f %.1fZ\" fill=\"%s\">",
                        cls, x, y - r * 1.2, x + r * 1.1, y + r * 0.75, x - r * 1.1, y + r * 0.75,
                        fill);
            return "path";
    }
}

namespace {

// The coordinates of x - mean along the two rows of axes. They are distances in data units only if
// the axes have unit length, as pca_2d and metric_section make them; a zero row gives 0.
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

// Maps data coordinates to pixels inside a margin of pad. With the default size, x0 goes to 14 and
// x1 to 626; y is flipped, so y0 goes to 426 and y1 to 14. Both ranges must be non-empty, or sx
// and sy divide by zero.
struct MapFrame {
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    int width = 640, height = 440, pad = 14;
    double sx(double x) const { return pad + (x - x0) / (x1 - x0) * (width - 2 * pad); }
    double sy(double y) const { return height - pad - (y - y0) / (y1 - y0) * (height - 2 * pad); }
};

}  // namespace

// Projects the sampled data and code vectors, fits one frame around both, then writes the class
// switch, the marks, the legend and the note. k goes into the ids and the radio group's name, so
// it must differ between maps on one page, or choosing a class in one would act on another.
void map_section(Text& t, const EvalData& data, const CodebookEval& cb, int k, const int* All,
                 int AllCount, const int* pick, int m, const double* mean, const double* axes,
                 const char* axes_text, const LabelMap* labels) {
    int* code_pick = Array_1D<int>(std::min(cb.CodeNum, kMapSample), "CodePick");
    const int mc = sample_rows(cb.CodeBook, cb.CodeNum, data.Dim, kMapSample, code_pick);
    // One pair of arrays holds both kinds: entries 0 to m - 1 are the data in the order of pick,
    // the mc entries after them the code vectors in the order of code_pick.
    double* px = Array_1D<double>(m + mc, "MapX");
    double* py = Array_1D<double>(m + mc, "MapY");
    MapFrame f;
    bool first = true;
    for (int i = 0; i < m + mc; i++) {
        const float* x = i < m ? data.Matrix[pick[i]] : cb.CodeBook[code_pick[i - m]];
        project(x, data.Dim, mean, axes, &px[i], &py[i]);
        if (!std::isfinite(px[i]) || !std::isfinite(py[i]))
            continue;
        // The range starts at the first finite point, not at the default 0 to 1, which would
        // squeeze data lying far from the origin. With no finite point the default stays.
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
    // All points share one x, for instance on a zero axis. A lone value of 5 gives the range 4 to
    // 6 and lands in the middle, at pixel 320.
    if (!(f.x1 - f.x0 > 1e-12)) {
        f.x0 -= 1;
        f.x1 += 1;
    }
    if (!(f.y1 - f.y0 > 1e-12)) {
        f.y0 -= 1;
        f.y1 += 1;
    }
    // With more classes than this the switch is left out, and the legend entries below become
    // plain spans, since labels would have no input to point to.
    const bool focus = AllCount <= kMaxHtmlClasses;
    text_printf(t, "<div class=\"mapwrap\">\n");
    if (focus) {
        text_printf(t,
                    "<input type=\"radio\" class=\"focus fall\" name=\"mf%d\" id=\"mf%d-all\" "
                    "checked>\n",
                    k, k);
        for (int i = 0; i < AllCount; i++)
            text_printf(t,
                        "<input type=\"radio\" class=\"focus fc%d\" name=\"mf%d\" "
                        "id=\"mf%d-%d\">\n",
                        i, k, k, i);
    }
    text_printf(t,
                "<div class=\"mapbox\"><svg class=\"map\" xmlns=\"http://www.w3.org/2000/svg\" "
                "width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
                "aria-label=\"data map\">\n"
                "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#fcfcfc\" "
                "stroke=\"#ccc\"/>\n",
                f.width, f.height, f.width, f.height, f.width, f.height);
    // The data first, then every code vector over them.
    for (int i = 0; i < m + mc; i++) {
        // The test of the range loop again: a point skipped there had no part in the frame and has
        // no place in it.
        if (!std::isfinite(px[i]) || !std::isfinite(py[i]))
            continue;
        const bool code = i >= m;
        const int cls = code ? cb.CodeClass[code_pick[i - m]] : data.Class[pick[i]];
        // The index in All picks colour and shape and names the element c0, c1 and so on. The
        // legend numbers its entries by the same index, so marks and key agree.
        const int ci = class_index(All, AllCount, cls);
        char name[48];
        std::snprintf(name, sizeof name, "mk %s c%d", code ? "code" : "point", ci);
        const char* tag = class_marker(t, ci, f.sx(px[i]), f.sy(py[i]), code ? 4.5 : 2.4, name);
        // Vectors are numbered from 1 in the titles, by their place in the whole data or codebook
        // and not in the sample.
        text_printf(t, "<title>%s %d, class ", code ? "code vector" : "vector",
                    code ? code_pick[i - m] + 1 : pick[i] + 1);
        class_title(t, labels, cls);
        text_printf(t, "</title></%s>\n", tag);
    }
    text_printf(t, "</svg></div>\n<div class=\"legend\">");
    if (focus)
        text_printf(t, "<label for=\"mf%d-all\" class=\"all\">all classes</label>", k);
    for (int i = 0; i < AllCount; i++) {
        if (focus)
            text_printf(t, "<label for=\"mf%d-%d\" class=\"key l%d\">", k, i, i);
        else
            text_printf(t, "<span class=\"key\">");
        text_printf(t,
                    "<svg width=\"12\" height=\"12\" viewBox=\"0 0 12 12\" aria-hidden=\"true\">");
        // class_marker runs while the arguments are evaluated, so the opening tag is already in t
        // when text_printf adds the closing one.
        text_printf(t, "</%s>", class_marker(t, i, 6, 6.5, 4.5, "swatch"));
        text_printf(t, "</svg>");
        class_name(t, labels, All[i], 20);
        text_printf(t, focus ? "</label>" : "</span>");
    }
    text_printf(t, "</div>\n</div>\n");
    text_printf(t,
                "<p class=\"note\">%s, %d of the %d vectors (small marks, in their true "
                "class's colour and shape); code vectors as large marks outlined in black.%s "
                "Mean squared distance %f.</p>\n",
                axes_text, m, data.Num,
                focus ? " Choose a class in the key to bring it forward." : "",
                static_cast<double>(cb.mean_dist));
    Free1d(py);
    Free1d(px);
    Free1d(code_pick);
}

namespace {

// A feature's name for the charts: from the names file, else its number from 1.
void feature_name(Text& t, const FeatureNames* features, int j, std::size_t limit) {
    // Without a name the feature shows its number from 1. When features is given, names must have
    // an entry for each j asked for.
    if (features == nullptr || features->names[j].empty()) {
        text_printf(t, "%d", j + 1);
        return;
    }
    const std::string& name = features->names[j];
    std::size_t n = std::min(name.size(), limit);
    // Steps back over UTF-8 continuation bytes so that the cut never splits a character: if a
    // two-byte character sits at bytes 23 and 24 and limit is 24, n falls to 23 and the whole
    // character goes.
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
        n--;
    html_text(t, std::string_view(name).substr(0, n));
    if (n < name.size())
        text_printf(t, "\xE2\x80\xA6");
}

// The base64 text of bytes b[0 .. n).
void base64(Text& t, const unsigned char* b, std::size_t n) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char out[4];
    // Three bytes make 24 bits, written as four 6-bit digits. A last group of one or two bytes is
    // filled with zero bits and padded with =: the two bytes "BM" give "Qk0=".
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned v = (static_cast<unsigned>(b[i]) << 16) |
                           (i + 1 < n ? static_cast<unsigned>(b[i + 1]) << 8 : 0) |
                           (i + 2 < n ? static_cast<unsigned>(b[i + 2]) : 0);
        out[0] = kDigits[(v >> 18) & 63];
        out[1] = kDigits[(v >> 12) & 63];
        out[2] = i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
        out[3] = i + 2 < n ? kDigits[v & 63] : '=';
        text_append(t, out, 4);
    }
}

// Writes v with its lowest byte first, the order BMP fields have, whatever the host's byte order.
// 1078 in four bytes is 36 04 00 00 in hex.
void put_le(unsigned char* p, unsigned v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// An <img> of the width x height values x (row-major), lo as white and hi as
// black, not-finite values red: an 8-bit indexed BMP as a data URI, drawn at
// scale screen pixels a pixel.
void grey_image(Text& t, const float* x, int width, int height, double lo, double hi, int scale) {
    // BMP rows are padded to a multiple of four bytes: width 28 stays 28, width 30 takes 32. The
    // headers and palette take 1078 bytes, so a 28 x 28 image has 1862.
    const int stride = (width + 3) / 4 * 4;
    const unsigned header = 14 + 40 + 256 * 4;
    const unsigned size = header + static_cast<unsigned>(stride) * static_cast<unsigned>(height);
    unsigned char* bmp = Array_1D<unsigned char>(size, "ImageBytes");
    // Fields not written below stay 0, among them the compression field, where 0 means plain
    // pixels. The padding at the end of each row is zeroed here too.
    std::memset(bmp, 0, size);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put_le(bmp + 2, size, 4);
    put_le(bmp + 10, header, 4);
    // The 40-byte info header: width, height, one plane, 8 bits a pixel and 256 palette entries. A
    // positive height means that rows are stored from the bottom up.
    put_le(bmp + 14, 40, 4);
    put_le(bmp + 18, static_cast<unsigned>(width), 4);
    put_le(bmp + 22, static_cast<unsigned>(height), 4);
    put_le(bmp + 26, 1, 2);
    put_le(bmp + 28, 8, 2);
    put_le(bmp + 46, 256, 4);
    // Index 0 is white and index 254 is grey level 1, next to black. Index 255 is kept out of the
    // scale for values that are not finite.
    for (int i = 0; i < 255; i++) {  // palette: blue, green, red, 0
        const unsigned char g = static_cast<unsigned char>(255 - i);
        bmp[54 + 4 * i] = bmp[55 + 4 * i] = bmp[56 + 4 * i] = g;
    }
    bmp[54 + 4 * 255 + 2] = 220;  // index 255: not finite
    // An empty range would divide by zero; with a span of 1, values equal to lo come out white.
    const double span = hi > lo ? hi - lo : 1;
    for (int y = 0; y < height; y++) {
        // The image's first row goes to the end of the file, as the rows are stored bottom up.
        unsigned char* row = bmp + header + static_cast<long long>(height - 1 - y) * stride;
        for (int c = 0; c < width; c++) {
            const double v = x[static_cast<long long>(y) * width + c];
            int index = 255;
            // With lo = 0 and hi = 1, 0.5 gives index 127, grey level 128. The clamp matters for
            // code vectors outside the data's range: they turn plain white or black and can't
            // reach the red index 255.
            if (std::isfinite(v))
                index = static_cast<int>(std::lround(254 * std::clamp((v - lo) / span, 0.0, 1.0)));
            row[c] = static_cast<unsigned char>(index);
        }
    }
    // The tag is left open after src so that the caller can add its own attributes; the caller
    // must write the closing bracket.
    text_printf(t, "<img alt=\"\" width=\"%d\" height=\"%d\" src=\"data:image/bmp;base64,",
                width * scale, height * scale);
    base64(t, bmp, size);
    text_printf(t, "\"");
    Free1d(bmp);
}

int image_scale(int width, int height) {
    // Enlarges small images by a whole factor, the longer side to at most 64 pixels: 28 x 28 is
    // drawn at factor 2, 56 pixels wide. Beyond 64 the division gives 0 and the factor stays 1.
    return std::max(1, 64 / std::max(width, height));
}

}  // namespace

// An empty omega selects the relevance vector lambda, otherwise Lambda is built from omega. axes
// needs room for 2 x dim values and is written only when the result is true; on false the caller
// must bring other axes for the map.
bool metric_section(Text& t, const cbtrain::Metric& metric, const FeatureNames* features,
                    int image_width, int image_height, double* axes) {
    const int d = metric.dim;
    const bool matrix = !metric.omega.empty();
    const int rank = matrix ? metric.rank : 0;
    // The relevance of feature j: lambda_j, or Lambda's diagonal sum_r omega_rj^2.
    double* rel = Array_1D<double>(d, "Relevance");
    double top = 0;
    for (int j = 0; j < d; j++) {
        // omega is stored by rows, rank x d, so this sums the squares down column j. Rows (1, 2)
        // and (0, 1) give relevances 1 and 5.
        double r = 0;
        if (matrix)
            for (int q = 0; q < rank; q++) {
                const double w = metric.omega[static_cast<std::size_t>(q) * d + j];
                r += w * w;
            }
        else
            r = metric.lambda[j];
        rel[j] = r;
        top = std::max(top, r);
    }
    // With no positive relevance the scale is 0 and the bars have no length, instead of a division
    // by zero.
    const double scale = top > 0 ? 1 / top : 0;
    text_printf(t, "<div class=\"charts\">\n<div>\n<h3>Relevance profile</h3>\n");
    if (d <= kMaxHtmlClasses) {
        std::size_t longest = 2;  // names are cut to 24 bytes
        for (int j = 0; features != nullptr && j < d; j++)
            longest = std::max(longest, std::min<std::size_t>(features->names[j].size(), 25));
        // The left margin allows 7 pixels a character: 30 pixels for plain numbers, up to 191 for
        // a name of 24 bytes and its ellipsis.
        const int row = 16, left = 16 + 7 * static_cast<int>(longest), width = 360;
        const int height = 8 + row * d;
        svg_open(t, "relevances", left + width + 70, height, "relevance of each feature");
        for (int j = 0; j < d; j++) {
            const int y = 4 + row * j;
            text_printf(t,
                        "<text class=\"rowname\" x=\"%d\" y=\"%d\" text-anchor=\"end\" "
                        "dominant-baseline=\"middle\">",
                        left - 6, y + row / 2);
            feature_name(t, features, j, 24);
            text_printf(t,
                        "</text>\n<rect class=\"bar relevance\" x=\"%d\" y=\"%d\" width=\"%.1f\" "
                        "height=\"%d\"><title>",
                        left, y + 2, width * rel[j] * scale, row - 4);
            feature_name(t, features, j, 1000);
            text_printf(t,
                        ": %.6g</title></rect>\n<text class=\"value\" x=\"%.1f\" y=\"%d\" "
                        "dominant-baseline=\"middle\">%.4f</text>\n",
                        rel[j], left + width * rel[j] * scale + 4, y + row / 2, rel[j]);
        }
        text_printf(t, "</svg>\n");
    } else {
        // Too many features for a row each: one column each, names in the titles.
        const int height = 160, width = std::max(d, 600);
        // Columns share the width evenly and are at least one pixel wide, because width is at
        // least d: 400 features would get 1.5 pixels each.
        const double col = static_cast<double>(width) / d;
        svg_open(t, "relevances", width, height + 16, "relevance of each feature");
        for (int j = 0; j < d; j++) {
            const double h = height * rel[j] * scale;
            text_printf(t,
                        "<rect class=\"bar relevance\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" "
                        "height=\"%.1f\"><title>",
                        j * col, height - h, col, h);
            feature_name(t, features, j, 1000);
            text_printf(t, ": %.6g</title></rect>\n", rel[j]);
        }
        text_printf(t,
                    "<text class=\"tick\" x=\"0\" y=\"%d\">feature 1</text><text class=\"tick\" "
                    "x=\"%d\" y=\"%d\" text-anchor=\"end\">feature %d</text>\n</svg>\n",
                    height + 13, width, height + 13, d);
    }
    // grey_image reads image_width * image_height values from an array of d, so the caller must
    // have checked that the two match.
    if (image_width > 0 && image_height > 0) {
        float* img = Array_1D<float>(d, "RelevanceImage");
        for (int j = 0; j < d; j++)
            img[j] = static_cast<float>(rel[j]);
        const int s = 2 * image_scale(image_width, image_height);
        text_printf(t, "<p>");
        grey_image(t, img, image_width, image_height, 0, top, s);
        text_printf(t, " class=\"relevance-image\" title=\"relevances as a %dx%d image\"></p>\n",
                    image_width, image_height);
        Free1d(img);
    }
    text_printf(t, "<p class=\"note\">%s of each feature, largest %.6g.</p>\n</div>\n",
                matrix ? "The diagonal of Lambda = Omega<sup>T</sup>Omega" : "The relevance", top);

    // The eigen-decomposition of Lambda: the values, and the leading two vectors
    // as the map's axes.
    bool have_axes = false;
    text_printf(t, "<div>\n<h3>Eigenvalues of Lambda</h3>\n");
    // Lambda has at most min(rank, d) nonzero eigenvalues, so for a wide omega the others, all
    // zero, are left out of the list and the count.
    const int n = matrix ? std::min(rank, d) : d;
    // Stays null when the decomposition is skipped for size; the output below tests it to choose
    // between the note and the chart.
    double* values = nullptr;
    if (!matrix) {
        // Lambda is diagonal: its eigenvectors are the features themselves.
        values = Array_1D<double>(d, "EigenValues");
        int* order = Array_1D<int>(d, "EigenOrder");
        for (int j = 0; j < d; j++)
            order[j] = j;
        std::stable_sort(order, order + d, [&](int x, int y) { return rel[x] > rel[y]; });
        for (int j = 0; j < d; j++)
            values[j] = rel[order[j]];
        // A second relevance of 0 would give the map an axis the metric ignores, so no axes are
        // offered. Relevances 0.2, 0.5, 0.3 give the order 1, 2, 0: feature 2 runs across the map
        // and feature 3 up.
        if (d >= 2 && values[1] > 0) {
            for (long long j = 0; j < 2LL * d; j++)
                axes[j] = 0;
            axes[order[0]] = 1;
            axes[d + order[1]] = 1;
            have_axes = true;
        }
        Free1d(order);
    } else if (n <= kMaxEigenSize) {
        // The smaller of Omega^T Omega (d x d) and Omega Omega^T (rank x rank),
        // which share their nonzero eigenvalues.
        const bool small = rank < d;
        // For a rank of 10 and 784 features this is a 10 x 10 matrix instead of 784 x 784, which
        // matters as a sweep costs n^3.
        double* a = Array_1D<double>(static_cast<long long>(n) * n, "EigenMatrix");
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                double s = 0;
                if (small)
                    for (int c = 0; c < d; c++)
                        s +=
                            static_cast<double>(metric.omega[static_cast<std::size_t>(i) * d + c]) *
                            metric.omega[static_cast<std::size_t>(j) * d + c];
                else
                    for (int q = 0; q < rank; q++)
                        s +=
                            static_cast<double>(metric.omega[static_cast<std::size_t>(q) * d + i]) *
                            metric.omega[static_cast<std::size_t>(q) * d + j];
                a[static_cast<long long>(i) * n + j] = s;
            }
        values = Array_1D<double>(n, "EigenValues");
        double* vectors = Array_1D<double>(static_cast<long long>(n) * n, "EigenVectorRows");
        symmetric_eigen(a, n, values, vectors);
        // A second eigenvalue this far below the first is rounding noise, and its vector an
        // arbitrary direction. The test also keeps the norm below above zero: the squared length
        // of Omega^T u is the eigenvalue of u.
        if (n >= 2 && values[1] > 1e-12 * std::max(values[0], 1e-300)) {
            for (int e = 0; e < 2; e++) {
                double* axis = axes + static_cast<long long>(e) * d;
                const double* u = vectors + static_cast<long long>(e) * n;
                // u belongs to Omega Omega^T and has rank components, while the map needs d.
                // Omega^T u is an eigenvector of Lambda for the same eigenvalue.
                if (small) {  // v = Omega^T u, made unit
                    double norm = 0;
                    for (int c = 0; c < d; c++) {
                        double s = 0;
                        for (int q = 0; q < rank; q++)
                            s += metric.omega[static_cast<std::size_t>(q) * d + c] * u[q];
                        axis[c] = s;
                        norm += s * s;
                    }
                    norm = std::sqrt(norm);
                    // The sign is settled again here, since making u's largest component positive
                    // says nothing about Omega^T u. Comparing inside the loop works because
                    // axis[big] has already been divided by norm.
                    int big = 0;
                    for (int c = 0; c < d; c++) {
                        axis[c] /= norm;
                        if (std::fabs(axis[c]) > std::fabs(axis[big]))
                            big = c;
                    }
                    if (axis[big] < 0)
                        for (int c = 0; c < d; c++)
                            axis[c] = -axis[c];
                } else {
                    // Here n equals d and the matrix was Lambda itself, so the vectors are already
                    // in feature space, unit length and with their sign set.
                    for (int c = 0; c < d; c++)
                        axis[c] = u[c];
                }
            }
            have_axes = true;
        }
        Free1d(vectors);
        Free1d(a);
    }
    if (values == nullptr) {
        text_printf(t,
                    "<p class=\"note\">Omega has %d rows and %d columns: too large to "
                    "decompose here (above %d); the map shows principal components.</p>\n",
                    rank, d, kMaxEigenSize);
    } else {
        const int shown = std::min(n, 40);
        const int row = 16, left = 40, width = 300, height = 8 + row * shown;
        const double big = values[0] > 0 ? values[0] : 1;
        // The sum runs over all n values, not just those drawn, so it equals the trace and the
        // percentage below is of the whole.
        double sum = 0;
        for (int i = 0; i < n; i++)
            sum += values[i];
        svg_open(t, "eigenvalues", left + width + 80, height, "eigenvalues of Lambda");
        for (int i = 0; i < shown; i++) {
            // Rounding can leave a zero eigenvalue slightly negative, and a rectangle can't have a
            // negative width. The text beside the bar prints the value as computed.
            const double v = std::max(values[i], 0.0);
            const int y = 4 + row * i;
            text_printf(t,
                        "<text class=\"rowname\" x=\"%d\" y=\"%d\" text-anchor=\"end\" "
                        "dominant-baseline=\"middle\">%d</text>\n<rect class=\"bar eigen\" "
                        "x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\"><title>eigenvalue %d: "
                        "%.6g</title></rect>\n<text class=\"value\" x=\"%.1f\" y=\"%d\" "
                        "dominant-baseline=\"middle\">%.4f</text>\n",
                        left - 6, y + row / 2, i + 1, left, y + 2, width * v / big, row - 4, i + 1,
                        values[i], left + width * v / big + 4, y + row / 2, values[i]);
        }
        text_printf(t,
                    "</svg>\n<p class=\"note\">%d eigenvalue%s%s, summing to %.6g (the trace of "
                    "Lambda); the first two carry %.1f%% of it.</p>\n",
                    n, n == 1 ? "" : "s", shown < n ? " (the largest 40 drawn)" : "", sum,
                    sum > 0 ? 100 * (values[0] + (n > 1 ? values[1] : 0)) / sum : 0.0);
        Free1d(values);
    }
    text_printf(t, "</div>\n</div>\n");
    Free1d(rel);
    return have_axes;
}

// Images are comparable across classes because they share one scale. width * height must equal the
// data's dimension, since grey_image reads that many components of each code vector.
void gallery_section(Text& t, const EvalData& data, const CodebookEval& cb, const int* All,
                     int AllCount, int width, int height, const LabelMap* labels) {
    // One grey scale for every image: the range of the data's finite values.
    double lo = 0, hi = 0;
    // Until a finite value is seen, lo and hi hold no part of the range; otherwise data between 5
    // and 9 would be scaled from 0. With no finite value both stay 0.
    bool any = false;
    for (int i = 0; i < data.Num; i++)
        for (int c = 0; c < data.Dim; c++) {
            const double v = data.Matrix[i][c];
            if (!std::isfinite(v))
                continue;
            lo = any ? std::min(lo, v) : v;
            hi = any ? std::max(hi, v) : v;
            any = true;
        }
    const int s = image_scale(width, height);
    text_printf(t, "<div class=\"gallery\">\n");
    for (int a = 0; a < AllCount; a++) {
        int codes = 0;
        // Counted first so that a class without code vectors gets no heading.
        for (int i = 0; i < cb.CodeNum; i++)
            codes += cb.CodeClass[i] == All[a];
        if (codes == 0)
            continue;
        text_printf(t, "<div class=\"klass\"><h4>");
        class_title(t, labels, All[a]);
        text_printf(t, ": %d code vector%s</h4>\n<div>", codes, codes == 1 ? "" : "s");
        for (int i = 0; i < cb.CodeNum; i++) {
            if (cb.CodeClass[i] != All[a])
                continue;
            // The image tag is still open here: the two prints and the class title after it add
            // its attributes and close it.
            grey_image(t, cb.CodeBook[i], width, height, lo, hi, s);
            text_printf(t, " class=\"codeimage\" title=\"code vector %d, class ", i + 1);
            class_title(t, labels, All[a]);
            text_printf(t, "\">");
        }
        text_printf(t, "</div></div>\n");
    }
    text_printf(t,
                "</div>\n<p class=\"note\">Components %.6g (white) to %.6g (black), the range "
                "of the data; red: not a finite number.</p>\n",
                lo, hi);
}

// Names from an earlier call are dropped. Only the pointer file is kept, so the string must live
// as long as features. The number of names isn't compared with the data's dimension here, and an
// empty file gives none.
void read_feature_names(const char* file, FeatureNames& features) {
    const std::string text = read_whole_file(file);
    features.file = file;
    features.names.clear();
    long long line = 0;
    for (std::size_t at = 0; at < text.size();) {
        line++;
        std::size_t end = text.find('\n', at);
        // Taken before end is moved back over a carriage return, so the next line starts after the
        // line feed. After a final line feed it equals the text's size and the loop ends: "a\nb\n"
        // gives two names, not a third empty one.
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        // Removes one carriage return at most; another before it stays in the name for
        // unescape_label to judge. The first condition keeps the look back within this line.
        if (end > at && text[end - 1] == '\r')
            end--;
        if (end == at)
            cb_fail(255, "ERROR: %s: line %lld: an empty feature name\n", file, line);
        const char* b = text.data() + at;
        features.names.push_back(
            unescape_label(file, line, b, b, text.data() + end, "feature name"));
        at = next;
    }
}

bool parse_image_size(const char* text, int* width, int* height) {
    // Both numbers wait here until the whole text has passed, so width and height are unchanged
    // when the result is false.
    int v[2] = {0, 0};
    const char* p = text;
    for (int i = 0; i < 2; i++) {
        // Requires a digit at the start of each number, which rejects an empty text, a sign, a
        // blank and "x28".
        if (*p < '0' || *p > '9')
            return false;
        long n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p++ - '0');
            // Checked after each digit, so n can't overflow on a long run of digits: it is at most
            // 4096 before the next one is added. Leading zeros are accepted, "028x28" being 28 by
            // 28.
            if (n > 4096)
                return false;
        }
        if (n < 1)
            return false;
        v[i] = static_cast<int>(n);
        // The separator is checked and stepped over only after the first number, and it must be a
        // lower-case x.
        if (i == 0 && *p++ != 'x')
            return false;
    }
    // Anything after the second number, such as the end of "28x28x3", makes the text invalid.
    if (*p != '\0')
        return false;
    *width = v[0];
    *height = v[1];
    return true;
}
