// The HTML report of cbeval: one self-contained page, every chart inline SVG,
// no script (the page's policy forbids any); its two switches (counts or row
// percentages, the class brought forward on the map) are radio buttons and CSS.
#include "driver/cbeval_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "driver/cbeval.h"

// Starts an SVG element and leaves it open, so the caller prints the closing tag after its shapes.
// The viewBox repeats width and height, which makes one drawing unit one CSS pixel at the default
// zoom. cls and label go into attributes as they are, so they must be fixed strings without quotes
// or markup.
void svg_open(Text& t, const char* cls, int width, int height, const char* label) {
    text_printf(t,
                "<svg class=\"%s\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
                "height=\"%d\" viewBox=\"0 0 %d %d\" font-size=\"11\" role=\"img\" "
                "aria-label=\"%s\">\n",
                cls, width, height, width, height, label);
}

// Appends s escaped for element text and for quoted attributes alike, since both kinds of quote
// are replaced too. A newline, tab or carriage return shows as a backslash and a letter, so a name
// containing one stays on one line and remains recognisable.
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
                // The cast matters where char is signed: without it the bytes of a multi-byte
                // UTF-8 character would be negative, count as below 0x20 and come out as question
                // marks. Bytes from 0x80 up pass unchanged.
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
    // The order of the tests matters: label is looked at only after find_label has reported
    // success. An empty label falls back to the number, so an axis or a row does not end up
    // without a name.
    if (labels == nullptr || !find_label(*labels, cls, &label) || label.empty()) {
        text_printf(t, "%d", cls);
        return;
    }
    if (label.size() > limit) {
        // label[n] is the first byte to be cut off. While it is a UTF-8 continuation byte (binary
        // 10xxxxxx), the cut lies inside a character and moves back. With limit 14 and a two-byte
        // character at bytes 13 and 14, n goes from 14 to 13 and the whole character is dropped.
        // label[limit] exists because the label is longer than limit.
        std::size_t n = limit;
        while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80)
            n--;
        // Cut first, escape second: limit counts bytes of the label itself, and the cut cannot
        // land in the middle of an entity such as the one for an ampersand.
        html_text(t, label.substr(0, n));
        // The ellipsis comes on top of limit, so a shortened name shows one character more than
        // the cut allows; heat_map's margin reckons with it.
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

namespace {

// Prints num / den as a percentage with two decimals, or an en dash when den is 0. The dash keeps
// a rate that has no vectors behind it apart from a real 0.00%.
void put_pct(Text& t, long long num, long long den) {
    if (den == 0) {
        text_printf(t, "\xE2\x80\x93");
        return;
    }
    // Integer hundredths keep the printed digits free of floating-point rounding: 1 of 8 gives
    // 1250, printed as 12.50%. The two-digit padding is what turns 7005 into 70.05 instead of
    // 70.5.
    const long long h = percent_hundredths(num, den);
    text_printf(t, "%lld.%02lld%%", h / 100, h % 100);
}

// Prints the hundredths that exact_mean has already rounded instead of formatting nearest, which
// would round a second time. A mean of exactly 70.625% arrives as 7063 and prints as 70.63%.
void put_fraction_pct(Text& t, const ExactMean& x) {
    const long long h = x.hundredths;
    text_printf(t, "%lld.%02lld%%", h / 100, h % 100);
}

// WCAG's relative luminance of an sRGB colour.
double luminance(int r, int g, int b) {
    // Undoes the sRGB transfer curve for one channel in 0 to 255, giving linear light in 0 to 1: a
    // straight line near black, a power curve above it.
    const auto channel = [](int c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The three weights add up to 1, so black gives 0 and white gives 1, the range text_on's
    // contrast formula expects.
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

// The cell's colour: correct assignments in blue, confusions in red, darker
// with the share of the true class; an empty cell light grey.
void cell_colour(bool diagonal, int n, double share, int* r, int* g, int* b) {
    *r = *g = *b = 246;
    // Without vectors the grey set above stays, whatever share says. That is how an empty cell
    // differs from a filled one whose share is nearly 0.
    if (n == 0)
        return;
    // The blend from white to the full colour starts at 0.15, so even one vector of a large class
    // leaves a visible tint. On the diagonal, share 0 gives red 255 - 0.15 * 224 = 221, and share
    // 1 gives the full blue with red 31.
    const double s = 0.15 + 0.85 * share;
    const int to[2][3] = {{200, 40, 20}, {31, 95, 191}};
    const int* c = to[diagonal ? 1 : 0];
    *r = static_cast<int>(255 - s * (255 - c[0]));
    *g = static_cast<int>(255 - s * (255 - c[1]));
    *b = static_cast<int>(255 - s * (255 - c[2]));
}

// Black ("dark") or white ("light") ink, whichever stands out more: one of
// them always reaches 4.58:1.
const char* text_on(int r, int g, int b) {
    // Compares the contrast ratio against black ink, (l + 0.05) / 0.05, with that against white,
    // 1.05 / (l + 0.05). They are equal near l = 0.179, where both are the square root of 21,
    // about 4.58. The strings returned are the CSS classes that kStyle fills black and white, so
    // both places must keep the same names.
    const double l = luminance(r, g, b);
    return (l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? "dark" : "light";
}

// The heat map's key: the cell colours at shares of the true class.
void heat_legend(Text& t) {
    // Six swatches of width sw stand for the shares 0, 20, 40, 60, 80 and 100%; the 70 units to
    // their left hold the two row names.
    const int sw = 30, left = 70;
    svg_open(t, "hmlegend", left + 6 * sw + 160, 64, "colour key of the confusion matrix");
    for (int row = 0; row < 2; row++) {
        const int y = 4 + 20 * row;
        text_printf(
            t,
            "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" dominant-baseline=\"middle\">%s</text>\n",
            left - 6, y + 7, row == 0 ? "correct" : "confused");
        for (int q = 0; q <= 5; q++) {
            int r, g, b;
            // Taking the colours from cell_colour keeps the key in step with the map. The count is
            // passed as 1 because 0 would give the empty-cell grey at the 0% swatch instead of the
            // palest tint.
            cell_colour(row == 0, 1, q / 5.0, &r, &g, &b);
            text_printf(t,
                        "<rect class=\"key\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"14\" "
                        "fill=\"rgb(%d,%d,%d)\"/>\n",
                        left + q * sw, y, sw, r, g, b);
        }
    }
    for (int q = 0; q <= 5; q++)
        text_printf(t,
                    "<text class=\"tick\" x=\"%d\" y=\"54\" text-anchor=\"middle\">%d%%</text>\n",
                    left + q * sw + sw / 2, 20 * q);
    // The grey here is written out and must equal the 246 that cell_colour uses for an empty cell;
    // a change to one needs the same change to the other.
    text_printf(t,
                "<rect class=\"key\" x=\"%d\" y=\"4\" width=\"14\" height=\"14\" "
                "fill=\"rgb(246,246,246)\" stroke=\"#ccc\"/><text x=\"%d\" y=\"11\" "
                "dominant-baseline=\"middle\">no vectors</text>\n"
                "<text class=\"tick\" x=\"%d\" y=\"36\" dominant-baseline=\"middle\">share of "
                "the true class</text>\n</svg>\n",
                left + 6 * sw + 12, left + 6 * sw + 30, left + 6 * sw + 12);
}

// Draws the confusion matrix of one codebook as a grid with true classes as rows and assigned
// classes as columns, followed by the key from heat_legend. k is the codebook's number on the page
// and goes into the names and ids of the radio buttons, so that the switch of one codebook does
// not affect another's.
void heat_map(Text& t, const EvalData& data, const CodebookEval& cb, int k,
              const LabelMap* labels) {
    const int K = cb.ClassCount;
    // The grid grows with the square of K: 100 classes already mean 10000 cells, each with its own
    // title. The return comes before Confusion is allocated, so there is nothing to free.
    if (K > kMaxHtmlClasses) {
        text_printf(t,
                    "<p class=\"note\">%d classes: too many for a heat map; the text and JSON "
                    "reports list the confusions.</p>\n",
                    K);
        return;
    }
    int** Confusion = Array_2D<int>(K, K, "Confusion");
    // Requires that cb.Classes contains each label found in data.Class and in cb.Assigned, which
    // holds when it was collected from this data and this codebook together.
    confusion_matrix(data.Class, cb.Assigned, data.Num, cb.Classes, K, Confusion);
    // Aims at a grid 640 wide, with cells kept between 8 and 36. 10 classes give 36, 20 give 32,
    // and 100 would give 6 but are held at 8, so that grid is 800 wide. The inner max avoids a
    // division by zero when there are no classes.
    const int cell = std::max(8, std::min(36, 640 / std::max(K, 1)));
    // Numbers fit in cells of 24 or more, which means up to 26 classes: 640 / 26 is 24, while 640
    // / 27 is 23.
    const bool numbers = cell >= 24;
    // Room for the longest name shown (names are cut to name_len bytes).
    const int name_len = cell >= 14 ? 14 : 10;
    std::size_t longest = 1;
    for (int i = 0; i < K; i++) {
        std::string_view label;
        // Repeats class_name's choice between label and number, so that the margin is measured on
        // the text that will be drawn. The two conditions have to change together.
        const bool named =
            labels != nullptr && find_label(*labels, cb.Classes[i], &label) && !label.empty();
        // Called with no buffer and size 0, snprintf writes nothing and just returns the length of
        // the number.
        const std::size_t n =
            named ? label.size()
                  : static_cast<std::size_t>(std::snprintf(nullptr, 0, "%d", cb.Classes[i]));
        // The extra 1 stands for the ellipsis that class_name adds to a shortened name.
        longest = std::max(longest, std::min(n, static_cast<std::size_t>(name_len) + 1));
    }
    // Allows 6 units per byte plus 28 for the axis title and gaps: a label cut at 14 bytes counts
    // as 15 and gives 118. Lengths are in bytes, so names with multi-byte characters get more room
    // than they need, not less. The same margin serves the row names on the left and the column
    // names on top.
    const int margin = 28 + 6 * static_cast<int>(longest);
    const int size = cell * K;
    const int font = std::min(13, std::max(8, cell - 4));
    text_printf(t, "<div class=\"hmwrap\">\n");
    // The radio buttons must come before the hm block and share its parent: the style rules reach
    // the cell texts through the sibling selector, which matches later siblings only. The counts
    // button starts checked, so the page opens with counts.
    if (numbers)
        text_printf(t,
                    "<input type=\"radio\" class=\"mode-count\" name=\"hm%d\" id=\"hm%d-n\" "
                    "checked><label for=\"hm%d-n\">counts</label>\n"
                    "<input type=\"radio\" class=\"mode-pct\" name=\"hm%d\" id=\"hm%d-p\">"
                    "<label for=\"hm%d-p\">row percentages</label>\n",
                    k, k, k, k, k, k);
    text_printf(t, "<div class=\"hm\">");
    svg_open(t, "heatmap", margin + size + 10, margin + size + 30, "confusion matrix");
    text_printf(t,
                "<text x=\"%d\" y=\"12\" class=\"axis\">assigned class \xE2\x86\x92</text>\n"
                "<text x=\"12\" y=\"%d\" class=\"axis\" transform=\"rotate(-90 12 %d)\">"
                "\xE2\x86\x90 true class</text>\n",
                margin, margin + size, margin + size);
    // Each column name is turned by 60 degrees about its own starting point just above the middle
    // of the column, so neighbouring names run parallel instead of overlapping.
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
        // The row total is the number of data vectors of the true class, the base for both the
        // colour and the percentages. It is summed before the row's cells are drawn because the
        // first cell already needs it.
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
            // A class that occurs only in the codebook has an empty row; its share is set to 0
            // here, and its titles show put_pct's dash.
            const double f = row > 0 ? static_cast<double>(n) / static_cast<double>(row) : 0;
            int r, g, b;
            cell_colour(i == j, n, f, &r, &g, &b);
            // The title element is the hover text. Cells without vectors get one as well, and on
            // maps too dense for numbers it is the one place where a cell's count can be read.
            text_printf(t,
                        "<rect class=\"cell\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" "
                        "fill=\"rgb(%d,%d,%d)\"><title>true ",
                        margin + j * cell, y, cell, cell, r, g, b);
            class_title(t, labels, cb.Classes[i]);
            text_printf(t, ", assigned ");
            class_title(t, labels, cb.Classes[j]);
            text_printf(t, ": %d of %lld (", n, row);
            put_pct(t, n, row);
            text_printf(t, ")</title></rect>\n");
            // Skipping empty cells also guards the division below: n above 0 means row is above 0.
            if (!numbers || n == 0)
                continue;
            const int cx = margin + j * cell + cell / 2, cy = y + cell / 2;
            // The digits shrink with the cell, from 11 in cells of 33 or more down to 8 in the
            // smallest cell that shows numbers, 24.
            const int size_text = std::min(11, cell / 3);
            const char* ink = text_on(r, g, b);
            // Count and percentage are both written at the same spot; the style sheet hides one of
            // them depending on the checked radio button. That is how the switch works without a
            // script.
            text_printf(t,
                        "<text class=\"count %s\" x=\"%d\" y=\"%d\" font-size=\"%d\" "
                        "text-anchor=\"middle\" dominant-baseline=\"middle\">%d</text>\n",
                        ink, cx, cy, size_text, n);
            // Whole percents; a share that rounds to 0 shows as "<1".
            const long long pct = (200LL * n + row) / (2 * row);
            text_printf(t,
                        "<text class=\"pct %s\" x=\"%d\" y=\"%d\" font-size=\"%d\" "
                        "text-anchor=\"middle\" dominant-baseline=\"middle\">",
                        ink, cx, cy, size_text);
            // pct is rounded half up in integers: 1 of 8 gives (200 + 8) / 16 = 13, and 1 of 300
            // gives 500 / 600 = 0. Since the cell is not empty, a plain 0 would mislead.
            if (pct == 0)
                text_printf(t, "&lt;1");
            else
                text_printf(t, "%lld", pct);
            text_printf(t, "</text>\n");
        }
    }
    text_printf(t,
                "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                "stroke=\"#999\"/>\n</svg></div>\n",
                margin, margin, size, size);
    heat_legend(t);
    if (!numbers)
        text_printf(t,
                    "<p class=\"note\">Too many classes for numbers in the cells: each "
                    "cell's title (hover) gives its count and share.</p>\n");
    text_printf(t, "</div>\n");
    Free2d(Confusion);
}

// Draws three bars per class, for precision, recall and F1, with the values in figures to their
// right. The kWhat strings serve both as the text shown and as the CSS classes that colour the
// bars, so renaming one also needs a change in kStyle.
void pr_bars(Text& t, const CodebookEval& cb, const LabelMap* labels) {
    const int K = cb.ClassCount;
    if (K > kMaxHtmlClasses) {
        text_printf(t, "<p class=\"note\">%d classes: too many for bars.</p>\n", K);
        return;
    }
    // A row of 24 holds three bars 6 high at steps of 7, from y + 1 to y + 21, which leaves 4
    // units before the first bar of the next class.
    const int row = 24, left = 110, width = 360;
    const int height = 30 + row * K;
    svg_open(t, "bars", left + width + 200, height, "precision, recall and F1 per class");
    static const char* const kWhat[3] = {"precision", "recall", "f1"};
    for (int b = 0; b < 3; b++)
        text_printf(t,
                    "<rect x=\"%d\" y=\"4\" width=\"12\" height=\"8\" class=\"%s\"/>"
                    "<text x=\"%d\" y=\"12\" class=\"axis\">%s</text>\n",
                    left + 100 * b, kWhat[b], left + 100 * b + 16, b == 2 ? "F1" : kWhat[b]);
    // Grid lines at 0, 25, 50, 75 and 100%. The bars below use the same left and width, so a bar
    // of length width * f ends at its value on this scale.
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
        // The three measures as fractions, in the order of kWhat. With 8 correct, 10 assigned and
        // 16 vectors they are 8/10 = 80%, 8/16 = 50% and 16/26 = 61.54%. Keeping numerator and
        // denominator lets put_pct round from integers. The F1 terms are formed in long long
        // because the doubled count and the sum could exceed an int.
        const struct {
            long long num, den;
        } m[3] = {{cb.Correct[i], cb.Predicted[i]},
                  {cb.Correct[i], cb.Vectors[i]},
                  {2LL * cb.Correct[i], static_cast<long long>(cb.Vectors[i]) + cb.Predicted[i]}};
        // A measure with denominator 0 gets a bar of length 0, while its title and the figures
        // beside it show a dash, so it can still be told from a true 0%.
        for (int b = 0; b < 3; b++) {
            const double f =
                m[b].den > 0 ? static_cast<double>(m[b].num) / static_cast<double>(m[b].den) : 0;
            text_printf(t,
                        "<rect class=\"bar %s\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"6\">"
                        "<title>",
                        kWhat[b], left, y + 1 + 7 * b, width * f);
            class_title(t, labels, cb.Classes[i]);
            text_printf(t, " %s: ", b == 2 ? "F1" : kWhat[b]);
            put_pct(t, m[b].num, m[b].den);
            // The counts are added for precision and recall, whose fractions are plain numbers of
            // vectors; the terms of F1 are a doubled count and a sum, which do not name a group of
            // vectors.
            if (b < 2)
                text_printf(t, " (%lld/%lld)", m[b].num, m[b].den);
            text_printf(t, "</title></rect>\n");
        }
        text_printf(t, "<text class=\"value\" x=\"%d\" y=\"%d\" dominant-baseline=\"middle\">",
                    left + width + 6, y + row / 2 - 1);
        for (int b = 0; b < 3; b++) {
            text_printf(t, b > 0 ? " / " : "");
            put_pct(t, m[b].num, m[b].den);
        }
        text_printf(t, "</text>\n");
    }
    text_printf(t, "</svg>\n");
}

// The classes listed in counts (those above 0), each with its count of vectors.
void class_list(Text& t, const CodebookEval& cb, const int* counts, const LabelMap* labels) {
    // any records whether a class has been printed already, so the separator goes between entries
    // and not before the first. With all counts 0 nothing is printed, which is why callers check
    // classes_with before writing the sentence around the list.
    bool any = false;
    for (int i = 0; i < cb.ClassCount; i++) {
        if (counts[i] == 0)
            continue;
        text_printf(t, "%sclass ", any ? ", " : "");
        class_title(t, labels, cb.Classes[i]);
        text_printf(t, ": %d", counts[i]);
        any = true;
    }
}

// Classes of the data that no code vector carries, as the text report warns.
void class_warnings(Text& t, const CodebookEval& cb, const LabelMap* labels) {
    const int uncovered = classes_with(cb.Uncovered, cb.ClassCount);
    // The number of classes goes into the sentence and decides singular or plural; the counts in
    // the list are vectors per class.
    if (uncovered > 0) {
        text_printf(t,
                    "<p class=\"warn uncovered\">%d class%s with vectors but no code vectors, "
                    "always misclassified: ",
                    uncovered, uncovered == 1 ? "" : "es");
        class_list(t, cb, cb.Uncovered, labels);
        text_printf(t, ".</p>\n");
    }
    if (classes_with(cb.Mismatched, cb.ClassCount) > 0) {
        // The codebook's own range of class numbers is shown next to the classes outside it, which
        // makes a shift by one easy to spot. Both pointers are dereferenced, so the codebook must
        // have at least one code vector.
        const int* low = std::min_element(cb.CodeClass, cb.CodeClass + cb.CodeNum);
        const int* high = std::max_element(cb.CodeClass, cb.CodeClass + cb.CodeNum);
        text_printf(t,
                    "<p class=\"warn mismatched\">Class numbers that do not match the "
                    "codebook's (%d to %d; labels counted from 0, or another codebook's data?): ",
                    *low, *high);
        class_list(t, cb, cb.Mismatched, labels);
        text_printf(t, ".</p>\n");
    }
}

// Support (the vectors of the class), the assignments and the measures, per class.
void class_table(Text& t, const CodebookEval& cb, const LabelMap* labels) {
    const int K = cb.ClassCount;
    text_printf(t,
                "<table class=\"perclass\">\n<tr><th>class</th>%s<th>support</th>"
                "<th>assigned</th><th>correct</th><th>precision</th><th>recall</th><th>F1</th>"
                "<th>code vectors</th></tr>\n",
                labels != nullptr ? "<th>name</th>" : "");
    // The name column depends on labels being given, here and in the heading above; the two
    // conditions must agree or the columns shift.
    for (int i = 0; i < K; i++) {
        text_printf(t, "<tr><td>%d</td>", cb.Classes[i]);
        if (labels != nullptr) {
            std::string_view label;
            text_printf(t, "<td>");
            // A class without a label still gets its empty cell, so the figures after it stay
            // under their headings.
            if (find_label(*labels, cb.Classes[i], &label))
                html_text(t, label);
            text_printf(t, "</td>");
        }
        text_printf(t, "<td>%d</td><td>%d</td><td>%d</td><td>", cb.Vectors[i], cb.Predicted[i],
                    cb.Correct[i]);
        put_pct(t, cb.Correct[i], cb.Predicted[i]);
        text_printf(t, "</td><td>");
        put_pct(t, cb.Correct[i], cb.Vectors[i]);
        text_printf(t, "</td><td>");
        put_pct(t, 2LL * cb.Correct[i], static_cast<long long>(cb.Vectors[i]) + cb.Predicted[i]);
        text_printf(t, "</td><td>%d</td></tr>\n", cb.Codes[i]);
    }
    text_printf(t, "</table>\n");
}

// Draws one bar per codebook on a scale from 0 to 100%. The bars carry the numbers k + 1 used in
// the summary table and the section headings; the file name appears in the hover title, where its
// length does not matter.
void accuracy_bars(Text& t, const EvalData& data, const CodebookEval* cbs, int count) {
    const int row = 26, left = 40, width = 480;
    const int height = 24 + row * count;
    svg_open(t, "accuracy", left + width + 90, height, "accuracy of each codebook");
    for (int q = 0; q <= 4; q++) {
        const int x = left + width * q / 4;
        text_printf(t,
                    "<line x1=\"%d\" y1=\"0\" x2=\"%d\" y2=\"%d\" class=\"grid\"/>"
                    "<text x=\"%d\" y=\"%d\" class=\"tick\" text-anchor=\"middle\">%d%%</text>\n",
                    x, x, height - 14, x, height - 2, 25 * q);
    }
    for (int k = 0; k < count; k++) {
        // The floating-point share sets just the length of the bar and the place of the figure;
        // the figure itself comes from put_pct and so agrees with the summary table.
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

// Sizes in em only: the reader's own font size stays the page's base.
const char* const kStyle =
    "body{font-family:system-ui,-apple-system,'Segoe UI',sans-serif;margin:1.5em auto;"
    "max-width:90em;padding:0 1em;color:#222;background:#fff;line-height:1.4}\n"
    "h1{font-size:1.5em;margin-bottom:.2em}h2{font-size:1.2em;margin-top:1.6em;"
    "border-bottom:1px solid #ddd;padding-bottom:.2em}h3{font-size:1em;margin:1.2em 0 .4em}\n"
    "code{font-family:ui-monospace,monospace;font-size:.95em}\n"
    "table{border-collapse:collapse;margin:.6em 0}\n"
    "th,td{padding:.2em .7em;border-bottom:1px solid #e4e4e4;text-align:right}"
    "th:first-child,td:first-child{text-align:left}table.perclass{font-size:.9em}\n"
    ".note{color:#555}.warn{color:#6b3a00;background:#fff4e0;padding:.4em .7em;"
    "border-left:3px solid #e8a33d}\n"
    ".charts{display:flex;flex-wrap:wrap;gap:1.8em;align-items:flex-start}"
    ".charts>div{max-width:52em}\n"
    "svg text{fill:#333}svg text.axis{fill:#555}svg text.tick{fill:#666}"
    "svg text.value{fill:#444}svg text.dark{fill:#000}svg text.light{fill:#fff}\n"
    "svg .grid{stroke:#e6e6e6}svg .precision{fill:#3b7dd8}svg .recall{fill:#e08a2c}"
    "svg .f1{fill:#3a9a5b}svg .acc{fill:#3b7dd8}svg .relevance{fill:#6a51a3}"
    "svg .eigen{fill:#6a51a3}\n"
    ".hm text.pct{display:none}.mode-pct:checked~.hm text.pct{display:inline}"
    ".mode-pct:checked~.hm text.count{display:none}\n"
    ".hmwrap label,.mapwrap .all{margin-right:1em}\n"
    "svg .mk{stroke:#fff;stroke-width:.4}svg .code{stroke:#000;stroke-width:1.2}"
    "svg .point{opacity:.7}\n"
    ".focus{position:absolute;opacity:0;width:1px;height:1px}\n"
    ".legend{display:flex;flex-wrap:wrap;gap:.25em .9em;max-width:44em;font-size:.85em;"
    "margin-top:.4em}\n"
    ".legend label{white-space:nowrap;cursor:pointer}.legend svg{vertical-align:-.15em;"
    "margin-right:.3em}\n"
    ".focus:focus-visible~.legend{outline:2px solid #3b7dd8}\n"
    ".gallery{display:flex;flex-wrap:wrap;gap:0 2em}.gallery .klass{max-width:40em}"
    ".gallery h4{font-size:.95em;margin:.8em 0 .3em}.gallery img{image-rendering:pixelated;"
    "border:1px solid #ccc;margin:0 .3em .3em 0}\n";

// One rule per class for the map's switch: the chosen class forward, the rest faint.
void focus_style(Text& t, int AllCount) {
    // Above this limit no rules are written, and choosing a class then has no visible effect on
    // the marks.
    if (AllCount > kMaxHtmlClasses)
        return;
    // The numbers in these class names are positions in the merged class list of the page, not the
    // labels, which may be negative or far apart. A radio button, its marks and its legend entry
    // must carry the same position for the rules to connect them, and the button must precede both
    // blocks under the same parent.
    for (int i = 0; i < AllCount; i++)
        text_printf(t,
                    ".fc%d:checked~.mapbox .mk:not(.c%d){opacity:.06}"
                    ".fc%d:checked~.legend .l%d{font-weight:bold;text-decoration:underline}\n",
                    i, i, i, i);
}

}  // namespace

// The plain form of the report: the same page, built with default-constructed options.
void html_report(Text& t, const EvalData& data, const CodebookEval* cbs, int count,
                 const LabelMap* labels) {
    html_report(t, data, cbs, count, labels, HtmlOptions{});
}

// Checks the options against the data, merges the classes of the codebooks, writes the head and
// the summary table, fixes one projection for the maps, and then writes a section per codebook.
// The checks come before the first append, so a rejected option adds nothing to t. The codebooks
// must be evaluated already, since their counts and means are just read here.
void html_report(Text& t, const EvalData& data, const CodebookEval* cbs, int count,
                 const LabelMap* labels, const HtmlOptions& options) {
    if (options.features != nullptr &&
        static_cast<long long>(options.features->names.size()) != data.Dim)
        cb_fail(255, "ERROR: %s: %zu feature names for data of dimension %d\n",
                options.features->file, options.features->names.size(), data.Dim);
    // Both sizes must be above 0; otherwise images are off, and neither the pixel check nor the
    // galleries take place.
    const bool images = options.image_width > 0 && options.image_height > 0;
    if (images && static_cast<long long>(options.image_width) * options.image_height != data.Dim)
        cb_fail(255, "ERROR: --image %dx%d: %d pixels for data of dimension %d\n",
                options.image_width, options.image_height,
                options.image_width * options.image_height, data.Dim);
    // A local copy of the pointer, so that it can be cleared for a metric with nothing learnt; the
    // tests further down then need to look only for null.
    const cbtrain::Metric* metric = options.metric;
    if (metric != nullptr && metric->lambda.empty() && metric->omega.empty())
        metric = nullptr;  // Euclidean: nothing learnt to show
    if (metric != nullptr && metric->dim != data.Dim)
        cb_fail(255, "ERROR: the metric is of dimension %d, the data of %d\n", metric->dim,
                data.Dim);

    // Every class of every codebook, for one colour per class on every chart.
    long long total = 0;
    for (int k = 0; k < count; k++)
        total += cbs[k].ClassCount;
    // total is an upper bound, because a class shared by several codebooks is counted once for
    // each: three codebooks over the same 10 classes reserve 30 entries, of which 10 remain in
    // use.
    int* All = Array_1D<int>(total, "AllClasses");
    int AllCount = 0;
    for (int k = 0; k < count; k++)
        for (int i = 0; i < cbs[k].ClassCount; i++)
            All[AllCount++] = cbs[k].Classes[i];
    // unique removes equal neighbours only, so the sort must come first. It also makes the order
    // ascending and independent of the order of the codebooks.
    std::sort(All, All + AllCount);
    AllCount = static_cast<int>(std::unique(All, All + AllCount) - All);

    // The policy blocks everything except inline styles and images in data URLs. An addition to
    // the page that uses a script or an outside resource would be refused by the browser. The
    // charset must stay UTF-8, because dashes, arrows and ellipses are written as UTF-8 bytes.
    text_printf(t,
                "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                "style-src 'unsafe-inline'; img-src data:\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                "<title>cbeval: ");
    html_text(t, data.name);
    text_printf(t, "</title>\n<style>\n%s", kStyle);
    // Has to run between the style tags and after the duplicates are gone, because it writes one
    // pair of rules for each position in the merged list.
    focus_style(t, AllCount);
    text_printf(t, "</style>\n</head>\n<body>\n<h1>Codebook evaluation</h1>\n");
    text_printf(t, "<p>Data <code>");
    html_text(t, data.name);
    text_printf(t, "</code>: %d vectors of dimension %d, %d classes. cbeval %d.%d.</p>\n", data.Num,
                data.Dim, AllCount, cbtrain::kVersionMajor, cbtrain::kVersionMinor);

    // The two comparison columns exist only with several codebooks; the rows below repeat the
    // condition so that headings and cells match.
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
        // The cast is needed because the mean is held in extended precision while this format
        // takes a double.
        text_printf(t, "</td><td>%f</td>", static_cast<double>(cb.mean_dist));
        if (count > 1) {
            // The first codebook is the reference of the comparison and is not tested against
            // itself, hence the dashes.
            if (k == 0) {
                text_printf(t, "<td>\xE2\x80\x93</td><td>\xE2\x80\x93</td>");
            } else {
                text_printf(t, "<td>%lld / %lld</td><td>", cb.only_this, cb.only_first);
                char pb[64];
                format_p(pb, sizeof pb, cb.p, cb.log10p);
                text_printf(t, "%s", pb);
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

    // One projection for every codebook: the metric's two leading eigenvectors,
    // or the first two principal components of a repeatable sample of the data.
    int* pick = Array_1D<int>(std::min(data.Num, kMapSample), "MapPick");
    double* mean = Array_1D<double>(data.Dim, "PcaMean");
    // Two vectors of data.Dim components, one after the other: axis 0 first, then axis 1.
    double* axes = Array_1D<double>(2LL * data.Dim, "PcaAxes");
    // Returns how many entries of pick were filled. Later steps must go by m, not by the size of
    // the array.
    const int m = sample_rows(data.Matrix, data.Num, data.Dim, kMapSample, pick);
    // Runs with a learnt metric as well: mean is passed to the maps in either case, and these axes
    // remain in use if metric_section returns false.
    pca_2d(data.Matrix, pick, m, data.Dim, mean, axes);
    const char* axes_text = "First two principal components";
    if (metric != nullptr) {
        text_printf(t, "<h2 id=\"metric\">The learnt metric (%s)</h2>\n",
                    metric->omega.empty() ? "relevances" : "matrix");
        // Must follow pca_2d, which would otherwise overwrite what is put into axes here. The
        // caption changes only on true, so axes and caption describe the same projection.
        if (metric_section(t, *metric, options.features, options.image_width, options.image_height,
                           axes))
            axes_text = "Projection on the two leading eigenvectors of the metric's Lambda";
    }

    for (int k = 0; k < count; k++) {
        const CodebookEval& cb = cbs[k];
        text_printf(t, "<section class=\"codebook\">\n<h2>Codebook %d: <code>", k + 1);
        html_text(t, cb.name);
        text_printf(t, "</code> \xE2\x80\x94 accuracy ");
        put_pct(t, cb.correct, data.Num);
        text_printf(t, "</h2>\n");
        // The per-class warnings are added up over the classes of this codebook, so one line per
        // kind is enough.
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
        class_warnings(t, cb, labels);
        text_printf(t, "<div class=\"charts\">\n<div>\n<h3>Confusion matrix</h3>\n");
        heat_map(t, data, cb, k + 1, labels);
        text_printf(t, "</div>\n<div>\n<h3>Precision, recall and F1 per class</h3>\n");
        pr_bars(t, cb, labels);
        text_printf(t, "</div>\n<div>\n<h3>Map of the data</h3>\n");
        // Every codebook gets the same sample, mean and axes, so a data vector lies at the same
        // place on each map and the maps can be compared. Passing the merged class list instead of
        // cb.Classes keeps class positions the same across codebooks.
        map_section(t, data, cb, k + 1, All, AllCount, pick, m, mean, axes, axes_text, labels);
        text_printf(t, "</div>\n</div>\n<h3>Per class</h3>\n");
        class_table(t, cb, labels);
        if (images) {
            text_printf(t, "<h3 id=\"gallery-%d\">Code vectors as %dx%d images</h3>\n", k + 1,
                        options.image_width, options.image_height);
            gallery_section(t, data, cb, All, AllCount, options.image_width, options.image_height,
                            labels);
        }
        text_printf(t, "</section>\n");
    }
    text_printf(t, "</body>\n</html>\n");
    // The working arrays are shared by the sections of all codebooks, so they can be released only
    // after the loop.
    Free1d(axes);
    Free1d(mean);
    Free1d(pick);
    Free1d(All);
}
