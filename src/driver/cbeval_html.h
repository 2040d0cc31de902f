// The HTML report's parts: the page (cbeval_html.cpp) and its pictures of the
// data, the metric and the code vectors (cbeval_html_map.cpp).
#ifndef CBTRAIN_DRIVER_CBEVAL_HTML_H
#define CBTRAIN_DRIVER_CBEVAL_HTML_H

#include <string>
#include <string_view>
#include <vector>

#include "driver/cbeval.h"

// Names of the data's components, one a line (--features).
struct FeatureNames {
    const char* file = nullptr;
    std::vector<std::string> names;
};
// Reads a names file: one name per line (LF or CRLF), a last line without a
// line end read too, each escaped as cbdata csv --features writes it (a class
// map's label escapes, unescape_label); an empty line, a bad escape, a raw tab
// or carriage return or a NUL byte is an error naming file, line (and
// column) (Error 255).
void read_feature_names(const char* file, FeatureNames& features);

// "WxH" with W and H from 1 to 4096, both decimal; false for anything else.
bool parse_image_size(const char* text, int* width, int* height);

// What the page shows beside the measures of the codebooks.
struct HtmlOptions {
    // The metric the codebooks were measured under (grlvq: relevances; gmlvq:
    // omega): its relevance profile, the eigenvalues of Lambda, and the map on
    // Lambda's two leading eigenvectors instead of the principal components.
    const cbtrain::Metric* metric = nullptr;
    const FeatureNames* features = nullptr;  // names for the relevance profile
    int image_width = 0;                     // --image WxH: every code vector as a
    int image_height = 0;                    // grey image, a gallery by class
};
// html_report with those parts. A names file or an image size that does not
// fit the data's dimension throws Error(255) naming it.
void html_report(Text& t, const EvalData& data, const CodebookEval* codebooks, int count,
                 const LabelMap* labels, const HtmlOptions& options);

// Eigen-decomposition of the symmetric n x n matrix a (row-major, destroyed) by
// cyclic Jacobi rotations in double, the same sweeps every run: values in
// decreasing order (ties in index order) and vectors as rows of vectors (n x n),
// unit length, each with its largest component (the first of equal ones)
// positive.
void symmetric_eigen(double* a, int n, double* values, double* vectors);

// Above this size the metric's eigen-decomposition is left out (a Jacobi sweep
// costs n^3).
inline constexpr int kMaxEigenSize = 300;

// ---- shared by the two files of the page ----
void html_text(Text& t, std::string_view s);
// The opening tag of a chart: an SVG of class cls, width x height pixels in
// 11-pixel type, labelled for screen readers.
void svg_open(Text& t, const char* cls, int width, int height, const char* label);
// A class's name as shown: its label (cut to limit bytes with an ellipsis) or number.
void class_name(Text& t, const LabelMap* labels, int cls, std::size_t limit);
// "3 (label)" or "3", for titles.
void class_title(Text& t, const LabelMap* labels, int cls);
// The marker of class index i on the map and in its legend, an element of
// class cls left open (its tag name returned): a colour of ten and a shape of
// three, so 30 classes differ in one or the other.
const char* class_marker(Text& t, int i, double x, double y, double r, const char* cls);
// Up to limit of the n rows, evenly spaced (the same ones every run), those
// with every component finite, into pick; returns how many.
int sample_rows(float** rows, int n, int dim, int limit, int* pick);

// The map of the data, its legend and a switch that brings one class forward:
// on the principal components, or on the metric's leading eigenvectors (axes,
// 2 x dim, given).
void map_section(Text& t, const EvalData& data, const CodebookEval& cb, int k, const int* All,
                 int AllCount, const int* pick, int m, const double* mean, const double* axes,
                 const char* axes_text, const LabelMap* labels);
// The relevance profile and the eigenvalues of the metric; axes gets its two
// leading eigenvectors, and the result says whether there are two.
bool metric_section(Text& t, const cbtrain::Metric& metric, const FeatureNames* features,
                    int image_width, int image_height, double* axes);
// Every code vector of cb as a width x height grey image, a row per class.
void gallery_section(Text& t, const EvalData& data, const CodebookEval& cb, const int* All,
                     int AllCount, int width, int height, const LabelMap* labels);

#endif
