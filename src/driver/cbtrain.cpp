#include "driver/cbtrain.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "lbg/lbg_engi.h"
#include "lvq/lvq_engi.h"
#include "lvq/lvq_kern.h"
#include "store/allo_arr.h"
#include "store/get_data.h"
#include "store/out_file.h"

void usage(const cbtrain::Settings& settings) {
    std::string text =
        "\nCodebook training program\n"
        "\tcbtrain 1.0\n\n"
        "\tUsage: cbtrain [options] datafile codefile\n\n"
        "\tWhere [options] can be any of the following:\n";
    char line[128];
    std::snprintf(line, sizeof line, "\t-a [%4.2f] alpha\n", static_cast<double>(settings.alpha));
    text += line;
    std::snprintf(line, sizeof line, "\t-e [%4.2f] epsilon\n",
                  static_cast<double>(settings.epsilon));
    text += line;
    std::snprintf(line, sizeof line, "\t-w [%4.2f] window size\n",
                  static_cast<double>(settings.win));
    text += line;
    std::snprintf(line, sizeof line, "\t-c [%4d] No. vectors per class, 2, 4, 8, 16, 32 ...\n",
                  settings.codes);
    text += line;
    std::snprintf(line, sizeof line, "\t-l [%4d] LVQ training epoch\n", settings.epoch);
    text += line;
    text +=
        "\t-g generating codebook by LBG (no LVQ)\n"
        "\t-q retrain the codebook by LVQ (no LBG)\n"
        "\t-N New LVQ algorithm by <Quennel>\n";
    std::snprintf(line, sizeof line, "\t-n [%d] No. of vectors in group\n", settings.OptN);
    text += line;
    text += "\t-v verbose\n";
    cb_fail(1, "%s", text.c_str());
}

void get_comline(int argc, char** argv, CommandLine& line) {
    cbtrain::Settings& s = line.settings;
    int c;
    // "+": stop at the first argument that is not an option, as POSIX does.
    while ((c = getopt(argc, argv, "+a:e:l:w:c:n:Ngqv")) != -1) {
        switch (c) {
            case 'a':
                s.alpha = static_cast<float>(std::atof(optarg));
                break;
            case 'e':
                s.epsilon = static_cast<float>(std::atof(optarg));
                break;
            case 'w':
                s.win = static_cast<float>(std::atof(optarg));
                break;
            case 'l':
                s.epoch = std::atoi(optarg);
                break;
            case 'c':
                s.codes = std::atoi(optarg);
                break;
            case 'n':
                s.OptN = std::atoi(optarg);
                break;
            case 'g':
                line.LBGonly++;
                break;
            case 'q':
                line.LVQonly++;
                break;
            case 'N':
                line.NewLVQ++;
                break;
            case 'v':
                s.verbose++;
                break;
            default:
                usage(s);
        }
    }
    if (argc - optind != 2)
        usage(s);
    s.algorithm = line.LBGonly  ? cbtrain::Algorithm::lbg
                  : line.NewLVQ ? cbtrain::Algorithm::group
                                : cbtrain::Algorithm::window;
    line.DataFileName = argv[optind];
    line.CodeFileName = argv[optind + 1];
}

void Output_CodeBook(const char* path, float** CodeBook, const int* CodeClass, int CodeNum,
                     int CodeDim) {
    OutFile out;
    out_open_checked(out, path);
    out_printf(out, "%d\n", CodeDim);
    for (int i = 0; i < CodeNum && !out.failed; i++) {
        for (int k = 0; k < CodeDim; k++)
            out_printf(out, "%f ", static_cast<double>(CodeBook[i][k]));
        out_printf(out, "%d\n", CodeClass[i]);
    }
    out_close_checked(out, path);
}

namespace {

int cbtrain_run(int argc, char** argv) {
    CommandLine line;
    get_comline(argc, argv, line);
    const cbtrain::Settings& set = line.settings;
    const int codes = set.codes, LVQonly = line.LVQonly;

    VectorStream data = open_vector_file(line.DataFileName);
    StreamCloser data_closer(data);
    const int DataDim = read_header(data);
    const int DataNum = VectorNum(data);
    Owned2D<float> DataMatrix(DataNum, DataDim, "DataMatrix");
    Owned1D<int> DataClass(DataNum, "DataClass");
    const int ClassNum = get_data(data, DataMatrix, DataClass, DataNum, DataDim);
    if (set.verbose)
        std::fprintf(stderr, "%d vector loaded, %d class\n", DataNum, ClassNum);
    if (codes == 0 && !LVQonly)
        cb_fail(1, "ERROR: -c needs 1 or more code vectors per class\n");

    int CodeDim = DataDim;
    int CodeNum = 0;
    VectorStream code;
    StreamCloser code_closer(code);
    if (LVQonly) {
        code = open_vector_file(line.CodeFileName);
        CodeDim = read_header(code);
        if (CodeDim != DataDim)
            cb_fail(255, "ERROR: CodeDim != DataDim\n");
        CodeNum = VectorNum(code);
    } else {
        // A product beyond an int cannot be a codebook: the allocation fails.
        const long long product = static_cast<long long>(ClassNum) * codes;
        CodeNum = product > INT_MAX || product < INT_MIN ? -1 : static_cast<int>(product);
    }

    Owned2D<float> OneBook(codes, CodeDim, "OneBook");
    Owned2D<float> CodeBook(CodeNum, CodeDim, "CodeBook");
    Owned1D<int> CodeClass(CodeNum, "CodeClass");

    if (!LVQonly) {
        for (int c = 1; c <= ClassNum; c++) {
            lbg_engine(DataMatrix, DataClass, DataNum, DataDim, c, OneBook, codes, set.verbose);
            for (int r = 0; r < codes; r++) {
                const long long row = static_cast<long long>(c - 1) * codes + r;
                for (int k = 0; k < DataDim; k++)
                    CodeBook[row][k] = OneBook[r][k];
                CodeClass[row] = c;
            }
        }
    } else {
        const int CodeClassNum = get_data(code, CodeBook, CodeClass, CodeNum, CodeDim);
        if (ClassNum > CodeClassNum)
            cb_fail(255, "ERROR: too many classes in data file!\n");
    }

    if (!line.LBGonly) {
        if (CodeNum == 0)
            cb_fail(255, "ERROR: no code vectors to train\n");
        cbtrain::Random random;
        if (line.NewLVQ == 0)
            lvq_engine(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, CodeDim,
                       set.alpha, set.epsilon, set.win, set.epoch, random, set.verbose);
        else
            lvq_kern(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, CodeDim,
                     set.alpha, set.epsilon, set.win, set.epoch, set.OptN, random, set.verbose);
    }

    Output_CodeBook(line.CodeFileName, CodeBook, CodeClass, CodeNum, CodeDim);
    return 0;
}

}  // namespace

int cbtrain_main(int argc, char** argv) {
    try {
        return cbtrain_run(argc, argv);
    } catch (const cbtrain::Error& e) {
        std::fputs(e.what(), stderr);
        return e.status();
    }
}
