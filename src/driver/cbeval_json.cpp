// The JSON report.
#include <cstring>

#include "driver/cbeval.h"
#include "store/allo_arr.h"
#include "store/metric_file.h"

namespace {

// A JSON string: valid UTF-8 passes (escaped where JSON requires it), any other
// byte becomes U+FFFD.
void json_string(Text& t, std::string_view s) {
    text_append(t, "\"", 1);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        const unsigned char ch = *p;
        if (ch == '"' || ch == '\\') {
            // The two bytes carry no terminating zero, so the length goes to text_append
            // explicitly.
            const char esc[2] = {'\\', static_cast<char>(ch)};
            text_append(t, esc, 2);
            p++;
        } else if (ch < 0x20) {
            const char* named = ch == '\n'   ? "\\n"
                                : ch == '\t' ? "\\t"
                                : ch == '\r' ? "\\r"
                                             : nullptr;
            if (named != nullptr)
                text_append(t, named, 2);
            else
                text_printf(t, "\\u%04x", ch);
            p++;
        } else if (ch < 0x80) {
            text_append(t, reinterpret_cast<const char*>(p), 1);
            p++;
        } else {
            // Length and range checks of one UTF-8 sequence.
            int n = ch >= 0xF0 && ch <= 0xF4 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC2 && ch < 0xE0 ? 2 : 0;
            // The test for three-byte leads above also accepts 0xF5 to 0xFF, which start no valid
            // sequence, so their length is set back to 0 here.
            if (ch >= 0xF5)
                n = 0;
            // The length test must come before p[1] to p[n-1] are read, because a sequence cut off
            // at the end of the string would otherwise be read past e.
            bool ok = n > 0 && e - p >= n;
            for (int i = 1; ok && i < n; i++)
                ok = (p[i] & 0xC0) == 0x80;
            // Rejects overlong forms (E0 followed by a byte below A0) and surrogates. ED A0 80,
            // for instance, would decode to U+D800, which UTF-8 does not allow.
            if (ok && n == 3)
                ok = !(ch == 0xE0 && p[1] < 0xA0) && !(ch == 0xED && p[1] >= 0xA0);
            // Rejects overlong forms after F0 and values above U+10FFFF, which begin at F4 90.
            if (ok && n == 4)
                ok = !(ch == 0xF0 && p[1] < 0x90) && !(ch == 0xF4 && p[1] >= 0x90);
            if (ok) {
                text_append(t, reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
                p += n;
            } else {
                text_append(t, "\\ufffd", 6);
                // Only one byte is skipped, so a valid character right after a bad lead byte
                // survives. A truncated E2 82 at the end yields two replacements, as 82 cannot
                // start a sequence either.
                p++;
            }
        }
    }
    text_append(t, "\"", 1);
}

void json_ratio(Text& t, long long num, long long den) {
    // JSON has no NaN or infinity, so an undefined ratio is written as null. Seventeen significant
    // digits let a reader recover the same double.
    if (den == 0)
        text_printf(t, "null");
    else
        text_printf(t, "%.17g", static_cast<double>(num) / static_cast<double>(den));
}

void json_number(Text& t, extended x) {
    text_printf(t, "%.17g", static_cast<double>(x));
}

// The nearest double (0 below the double range), which strict parsers read,
// and beside it the exact magnitude as a logarithm.
void json_p(Text& t, extended p, extended log10p) {
    // Writes a bare value and then a second key with its value, so the caller must have just
    // written the "p_value" key and its colon.
    text_printf(t, "%.17g, \"log10_p_value\": %.17g", static_cast<double>(p),
                static_cast<double>(log10p));
}

void json_label(Text& t, const LabelMap* labels, int cls) {
    std::string_view label;
    // Without a map, or for a class the map lacks, the key is left out entirely. The leading comma
    // requires an earlier member in the same object.
    if (labels != nullptr && find_label(*labels, cls, &label)) {
        text_printf(t, ", \"label\": ");
        json_string(t, label);
    }
}

void json_one(Text& t, const EvalData& data, const CodebookEval& cb, const LabelMap* labels) {
    text_printf(t, "{\"file\": ");
    json_string(t, cb.name);
    text_printf(t, ", \"code_vectors\": %d, \"correct\": %lld, \"accuracy\": ", cb.CodeNum,
                cb.correct);
    json_ratio(t, cb.correct, data.Num);
    text_printf(t, ", \"mean_squared_distance\": ");
    json_number(t, cb.mean_dist);
    text_printf(t, ",\n   \"macro_classes\": %d, \"macro_precision\": ", cb.macro_classes);
    text_printf(t, "%.17g", cb.macro_precision.nearest);
    text_printf(t, ", \"macro_recall\": ");
    text_printf(t, "%.17g", cb.macro_recall.nearest);
    text_printf(t, ", \"macro_f1\": ");
    text_printf(t, "%.17g", cb.macro_f1.nearest);
    text_printf(t, ", \"balanced_accuracy\": ");
    // Balanced accuracy is the mean of the per-class recalls, hence the same number as the macro
    // recall.
    text_printf(t, "%.17g", cb.macro_recall.nearest);
    text_printf(t, ",\n   \"classes\": [");
    for (int i = 0; i < cb.ClassCount; i++) {
        text_printf(t, "%s\n    {\"class\": %d", i > 0 ? "," : "", cb.Classes[i]);
        json_label(t, labels, cb.Classes[i]);
        text_printf(t,
                    ", \"vectors\": %d, \"correct\": %d, \"assigned\": %d, \"codes\": %d, "
                    "\"precision\": ",
                    cb.Vectors[i], cb.Correct[i], cb.Predicted[i], cb.Codes[i]);
        json_ratio(t, cb.Correct[i], cb.Predicted[i]);
        text_printf(t, ", \"recall\": ");
        json_ratio(t, cb.Correct[i], cb.Vectors[i]);
        text_printf(t, ", \"f1\": ");
        // F1 straight from the counts: 3 correct of 4 vectors with 6 assigned gives 6 / 10 = 0.6,
        // the same as from precision 0.5 and recall 0.75. It is null only when both counts are
        // zero. The long long operands keep the doubling and the sum from overflowing int.
        json_ratio(t, 2LL * cb.Correct[i], static_cast<long long>(cb.Vectors[i]) + cb.Predicted[i]);
        text_printf(t, ", \"nan_codes\": %d, \"zero_codes\": %d}", cb.NanCodes[i], cb.ZeroCodes[i]);
    }
    // The confusions as (true, assigned, vectors) triples, correct ones included,
    // in (true, assigned) order: the matrix without its zeros.
    text_printf(t, "],\n   \"confusions\": [");
    int* Order = Array_1D<int>(data.Num, "Order");
    const int n = data.Num;
    confusion_order(data.Class, cb.Assigned, n, Order);
    bool any = false;
    // Each pass consumes one run of equal pairs, which works only because Order places equal pairs
    // next to each other. Sorted pairs (1,1), (1,1), (1,2) come out as [1, 1, 2], [1, 2, 1].
    for (int k = 0; k < n;) {
        const int tc = data.Class[Order[k]], ac = cb.Assigned[Order[k]];
        int end = k;
        while (end < n && data.Class[Order[end]] == tc && cb.Assigned[Order[end]] == ac)
            end++;
        text_printf(t, "%s[%d, %d, %d]", any ? ", " : "", tc, ac, end - k);
        any = true;
        k = end;
    }
    Free1d(Order);
    // Closes the confusions array, then the warnings object and the codebook object that json_one
    // opened.
    text_printf(t,
                "],\n   \"warnings\": {\"nan_codes\": %lld, \"zero_codes\": %lld, "
                "\"classes_without_codes\": %d, \"mismatched_classes\": %d}}",
                total_of(cb.NanCodes, cb.ClassCount), total_of(cb.ZeroCodes, cb.ClassCount),
                classes_with(cb.Uncovered, cb.ClassCount),
                classes_with(cb.Mismatched, cb.ClassCount));
}

}  // namespace

void json_report(Text& t, const EvalData& data, const CodebookEval* codebooks, int count,
                 const LabelMap* labels) {
    text_printf(t, "{\"program\": \"cbeval\", \"version\": \"%d.%d\", \"data\": ",
                cbtrain::kVersionMajor, cbtrain::kVersionMinor);
    json_string(t, data.name);
    text_printf(t, ", \"vectors\": %d, \"dimension\": %d,", data.Num, data.Dim);
    // The metric member appears only when a metric was supplied. It brings its own trailing comma,
    // as the text before it already ends in one.
    if (data.metric != nullptr) {
        text_printf(t, " \"metric\": {\"file\": ");
        json_string(t, data.metric_name);
        text_printf(t, ", \"rule\": \"%s\"},", rule_name(data.metric->rule));
    }
    text_printf(t, "\n \"codebooks\": [");
    for (int k = 0; k < count; k++) {
        text_printf(t, "%s\n  ", k > 0 ? "," : "");
        json_one(t, data, codebooks[k], labels);
    }
    text_printf(t, "],\n \"comparison\": [");
    // Each later codebook is compared with the first, so the loop starts at 1 and a single
    // codebook gives an empty array. The printed number is one-based: index 1 appears as codebook
    // 2.
    for (int k = 1; k < count; k++) {
        text_printf(t,
                    "%s\n  {\"codebook\": %d, \"only_this\": %lld, \"only_first\": %lld, "
                    "\"p_value\": ",
                    k > 1 ? "," : "", k + 1, codebooks[k].only_this, codebooks[k].only_first);
        json_p(t, codebooks[k].p, codebooks[k].log10p);
        text_printf(t, "}");
    }
    text_printf(t, "]}\n");
}
