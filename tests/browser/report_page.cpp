// Writes cbeval's HTML report through the report's own function, with a
// learnt metric, for the browser test:
//   report_page OUT.html DATA CODEBOOK METRIC [FEATURES|-] [WxH]
// (the counts are cbeval's Euclidean ones; the metric's parts are what is drawn).
#include <cstdio>
#include <cstring>
#include <exception>

#include "cbtrain/cbtrain.h"
#include "driver/cbeval.h"
#include "driver/cbeval_html.h"
#include "store/allo_arr.h"

namespace {

// Copies of the rows, which the evaluation's owners free as theirs.
float** copy_rows(const cbtrain::VectorSet& v, int** labels) {
    float** rows = Array_2D<float>(v.count, v.dim, "Rows");
    *labels = Array_1D<int>(v.count, "Labels");
    for (int i = 0; i < v.count; i++) {
        std::memcpy(rows[i], v.rows[i], sizeof(float) * static_cast<std::size_t>(v.dim));
        (*labels)[i] = v.labels[i];
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr,
                     "usage: report_page OUT.html DATA CODEBOOK METRIC [FEATURES|-] [WxH]\n");
        return 1;
    }
    try {
        const cbtrain::VectorSet data_set = cbtrain::read_vectors(argv[2]);
        const cbtrain::VectorSet code_set = cbtrain::read_vectors(argv[3]);
        const cbtrain::Metric metric = cbtrain::read_metric(argv[4]);
        HtmlOptions options;
        options.metric = &metric;
        FeatureNames features;
        if (argc > 5 && std::strcmp(argv[5], "-") != 0) {
            read_feature_names(argv[5], features);
            options.features = &features;
        }
        if (argc > 6 && !parse_image_size(argv[6], &options.image_width, &options.image_height)) {
            std::fprintf(stderr, "report_page: bad image size %s\n", argv[6]);
            return 1;
        }
        EvalData data;
        data.name = argv[2];
        data.Num = data_set.count;
        data.Dim = data_set.dim;
        data.threads = 1;
        data.Matrix = copy_rows(data_set, &data.Class);
        CodebookEval cb;
        cb.name = argv[3];
        cb.CodeNum = code_set.count;
        cb.CodeBook = copy_rows(code_set, &cb.CodeClass);
        evaluate_codebook(data, cb, nullptr);
        Text page;
        html_report(page, data, &cb, 1, nullptr, options);
        std::FILE* out = std::fopen(argv[1], "wb");
        const bool ok = out != nullptr && std::fwrite(page.data, 1, page.size, out) == page.size;
        if (out != nullptr && std::fclose(out) != 0)
            return 1;
        text_free(page);
        free_codebook_eval(cb);
        Free2d(data.Matrix);
        Free1d(data.Class);
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 255;
    }
}
