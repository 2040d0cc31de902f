#include "driver/cbeval.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "lbg/lbg_engi.h"
#include "store/get_data.h"
#include "store/out_file.h"

const char* EvalDataName = nullptr;
const char* EvalCodeName = nullptr;
const char* PredFileName = nullptr;

void eval_usage() {
    cb_fail(1, "%s",
            "\nCodebook evaluation program\n"
            "\tcbeval 1.0\n\n"
            "\tUsage: cbeval [options] datafile codefile\n\n"
            "\tClassifies each vector of datafile by its nearest code vector\n"
            "\tand prints the accuracy, a per-class table, the confusions\n"
            "\tand the mean squared distance on standard output.\n\n"
            "\tWhere [options] can be any of the following:\n"
            "\t-o predfile write the assigned class of each vector, one a line\n"
            "\t-h this help\n");
}

void eval_comline(int argc, char** argv) {
    int c;
    // "+": stop at the first argument that is not an option, as POSIX does.
    while ((c = getopt(argc, argv, "+o:h")) != -1) {
        switch (c) {
            case 'o':
                PredFileName = optarg;
                break;
            default:
                eval_usage();
        }
    }
    if (argc - optind != 2)
        eval_usage();
    EvalDataName = argv[optind];
    EvalCodeName = argv[optind + 1];
}

void classify_vectors(float** CodeBook, const int* CodeClass, int CodeNum, float** DataMatrix,
                      int DataNum, int Dim, int* Assigned, float* NearDist) {
    for (int t = 0; t < DataNum; t++) {
        const int best = winning_cell(CodeBook, DataMatrix[t], CodeNum, Dim, &NearDist[t]);
        Assigned[t] = CodeClass[best];
    }
}

int collect_classes(const int* DataClass, int DataNum, const int* CodeClass, int CodeNum,
                    int* Classes) {
    std::copy(DataClass, DataClass + DataNum, Classes);
    std::copy(CodeClass, CodeClass + CodeNum, Classes + DataNum);
    int* last = Classes + DataNum + CodeNum;
    std::sort(Classes, last);
    return static_cast<int>(std::unique(Classes, last) - Classes);
}

int class_index(const int* Classes, int ClassCount, int label) {
    const int* p = std::lower_bound(Classes, Classes + ClassCount, label);
    return p != Classes + ClassCount && *p == label ? static_cast<int>(p - Classes) : -1;
}

void class_counts(const int* DataClass, const int* Assigned, int DataNum, const int* CodeClass,
                  int CodeNum, const int* Classes, int ClassCount, int* Vectors, int* Correct,
                  int* Codes) {
    for (int i = 0; i < ClassCount; i++)
        Vectors[i] = Correct[i] = Codes[i] = 0;
    for (int t = 0; t < DataNum; t++) {
        const int i = class_index(Classes, ClassCount, DataClass[t]);
        if (i < 0)
            continue;
        Vectors[i]++;
        if (Assigned[t] == DataClass[t])
            Correct[i]++;
    }
    for (int r = 0; r < CodeNum; r++) {
        const int i = class_index(Classes, ClassCount, CodeClass[r]);
        if (i >= 0)
            Codes[i]++;
    }
}

void confusion_matrix(const int* DataClass, const int* Assigned, int DataNum, const int* Classes,
                      int ClassCount, int** Confusion) {
    for (int i = 0; i < ClassCount; i++)
        for (int j = 0; j < ClassCount; j++)
            Confusion[i][j] = 0;
    for (int t = 0; t < DataNum; t++) {
        const int i = class_index(Classes, ClassCount, DataClass[t]);
        const int j = class_index(Classes, ClassCount, Assigned[t]);
        if (i >= 0 && j >= 0)
            Confusion[i][j]++;
    }
}

int top_confusions(const int* DataClass, const int* Assigned, int DataNum, int limit,
                   int* TrueClass, int* AssignedClass, int* Count) {
    // Sorting the misclassified vectors needs memory for the errors only, however
    // many classes there are.
    int errors = 0;
    for (int t = 0; t < DataNum; t++)
        if (Assigned[t] != DataClass[t])
            errors++;
    Owned1D<int> Errors(errors, "Errors");
    int e = 0;
    for (int t = 0; t < DataNum; t++)
        if (Assigned[t] != DataClass[t])
            Errors[e++] = t;
    std::sort(Errors.get(), Errors + errors, [&](int a, int b) {
        if (DataClass[a] != DataClass[b])
            return DataClass[a] < DataClass[b];
        return Assigned[a] < Assigned[b];
    });

    int found = 0;
    for (int k = 0; k < errors;) {
        const int tc = DataClass[Errors[k]];
        const int ac = Assigned[Errors[k]];
        int end = k;
        while (end < errors && DataClass[Errors[end]] == tc && Assigned[Errors[end]] == ac)
            end++;
        const int n = end - k;
        // Pairs arrive in (true, assigned) order, so a later pair of equal count
        // ranks below the ones already kept.
        int pos = found;
        while (pos > 0 && Count[pos - 1] < n)
            pos--;
        if (pos < limit) {
            const int last = found < limit ? found : limit - 1;
            for (int m = last; m > pos; m--) {
                TrueClass[m] = TrueClass[m - 1];
                AssignedClass[m] = AssignedClass[m - 1];
                Count[m] = Count[m - 1];
            }
            TrueClass[pos] = tc;
            AssignedClass[pos] = ac;
            Count[pos] = n;
            if (found < limit)
                found++;
        }
        k = end;
    }
    return found;
}

long long percent_hundredths(long long num, long long den) {
    if (den == 0)
        return 0;
    return (num * 20000 + den) / (2 * den);
}

extended mean_distance(const float* NearDist, int DataNum) {
    extended sum = 0;
    for (int t = 0; t < DataNum; t++)
        sum += NearDist[t];
    return DataNum > 0 ? sum / DataNum : 0;
}

namespace {

std::string int_text(long long v) {
    return std::to_string(v);
}

std::string percent_text(long long num, long long den) {
    const long long h = percent_hundredths(num, den);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%02lld%%", h / 100, h % 100);
    return buf;
}

// Rows of cells, each column right-aligned to its widest cell, two blanks apart.
void print_table(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> width;
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); c++) {
            if (width.size() <= c)
                width.push_back(0);
            width[c] = std::max(width[c], row[c].size());
        }
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); c++)
            std::fprintf(out, "%s%*s", c > 0 ? "  " : "", static_cast<int>(width[c]),
                         row[c].c_str());
        std::fprintf(out, "\n");
    }
}

}  // namespace

void print_report(std::FILE* out, const int* DataClass, const int* Assigned, const float* NearDist,
                  int DataNum, const int* CodeClass, int CodeNum) {
    Owned1D<int> Classes(static_cast<long long>(DataNum) + CodeNum, "Classes");
    const int ClassCount = collect_classes(DataClass, DataNum, CodeClass, CodeNum, Classes);
    Owned1D<int> Vectors(ClassCount, "Vectors");
    Owned1D<int> Correct(ClassCount, "Correct");
    Owned1D<int> Codes(ClassCount, "Codes");
    class_counts(DataClass, Assigned, DataNum, CodeClass, CodeNum, Classes, ClassCount, Vectors,
                 Correct, Codes);

    long long total_correct = 0;
    for (int i = 0; i < ClassCount; i++)
        total_correct += Correct[i];
    std::fprintf(out, "accuracy: %s (%lld/%d)\n\n", percent_text(total_correct, DataNum).c_str(),
                 total_correct, DataNum);

    std::vector<std::vector<std::string>> rows;
    rows.push_back({"class", "vectors", "correct", "recall", "codes"});
    for (int i = 0; i < ClassCount; i++)
        rows.push_back({int_text(Classes[i]), int_text(Vectors[i]), int_text(Correct[i]),
                        Vectors[i] > 0 ? percent_text(Correct[i], Vectors[i]) : "-",
                        int_text(Codes[i])});
    print_table(out, rows);
    std::fprintf(out, "\n");

    rows.clear();
    if (ClassCount <= kMaxMatrixClasses) {
        Owned2D<int> Confusion(ClassCount, ClassCount, "Confusion");
        confusion_matrix(DataClass, Assigned, DataNum, Classes, ClassCount, Confusion);
        std::fprintf(out, "confusion matrix (rows: true class, columns: assigned class):\n");
        rows.push_back({""});
        for (int j = 0; j < ClassCount; j++)
            rows[0].push_back(int_text(Classes[j]));
        for (int i = 0; i < ClassCount; i++) {
            rows.push_back({int_text(Classes[i])});
            for (int j = 0; j < ClassCount; j++)
                rows.back().push_back(int_text(Confusion[i][j]));
        }
        print_table(out, rows);
    } else {
        Owned1D<int> TrueClass(kTopConfusions, "TrueClass");
        Owned1D<int> AssignedClass(kTopConfusions, "AssignedClass");
        Owned1D<int> Count(kTopConfusions, "Count");
        const int found = top_confusions(DataClass, Assigned, DataNum, kTopConfusions, TrueClass,
                                         AssignedClass, Count);
        if (found == 0) {
            std::fprintf(out, "most frequent confusions: none\n");
        } else {
            std::fprintf(out, "most frequent confusions:\n");
            rows.push_back({"true", "assigned", "vectors"});
            for (int k = 0; k < found; k++)
                rows.push_back(
                    {int_text(TrueClass[k]), int_text(AssignedClass[k]), int_text(Count[k])});
            print_table(out, rows);
        }
    }
    std::fprintf(out, "\n");

    std::fprintf(out, "mean squared distance: %f\n",
                 static_cast<double>(mean_distance(NearDist, DataNum)));
}

namespace {

void Output_Predictions(const int* Assigned, int DataNum) {
    OutFile out;
    out_open_checked(out, PredFileName);
    for (int t = 0; t < DataNum && !out.failed; t++)
        out_printf(out, "%d\n", Assigned[t]);
    out_close_checked(out, PredFileName);
}

}  // namespace

namespace {

int eval_run(int argc, char** argv) {
    eval_comline(argc, argv);

    VectorStream data = open_vector_file(EvalDataName);
    StreamCloser data_closer(data);
    const int DataDim = read_header(data);
    const int DataNum = VectorNum(data);
    Owned2D<float> DataMatrix(DataNum, DataDim, "DataMatrix");
    Owned1D<int> DataClass(DataNum, "DataClass");
    get_data(data, DataMatrix, DataClass, DataNum, DataDim);

    VectorStream code = open_vector_file(EvalCodeName);
    StreamCloser code_closer(code);
    const int CodeDim = read_header(code);
    if (CodeDim != DataDim) {
        cb_fail(255, "ERROR: CodeDim != DataDim\n");
    }
    const int CodeNum = VectorNum(code);
    Owned2D<float> CodeBook(CodeNum, CodeDim, "CodeBook");
    Owned1D<int> CodeClass(CodeNum, "CodeClass");
    get_data(code, CodeBook, CodeClass, CodeNum, CodeDim);

    if (CodeNum == 0) {
        cb_fail(255, "ERROR: %s: no code vectors\n", EvalCodeName);
    }
    // An accuracy over no vectors would read as a measurement; there is none.
    if (DataNum == 0) {
        cb_fail(255, "ERROR: %s: no vectors to evaluate\n", EvalDataName);
    }

    Owned1D<int> Assigned(DataNum, "Assigned");
    Owned1D<float> NearDist(DataNum, "NearDist");
    classify_vectors(CodeBook, CodeClass, CodeNum, DataMatrix, DataNum, DataDim, Assigned,
                     NearDist);

    // The prediction file first: a run that cannot write it prints no report.
    if (PredFileName != nullptr)
        Output_Predictions(Assigned, DataNum);

    print_report(stdout, DataClass, Assigned, NearDist, DataNum, CodeClass, CodeNum);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        cb_fail(255, "write standard output failed!\n");
    }

    return 0;
}

}  // namespace

int cbeval_main(int argc, char** argv) {
    try {
        return eval_run(argc, argv);
    } catch (const cbtrain::Error& e) {
        std::fputs(e.what(), stderr);
        return e.status();
    }
}
