#include "driver/cbtrain.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lbg/lbg_engi.h"
#include "lvq/lvq_engi.h"
#include "lvq/lvq_kern.h"
#include "store/allo_arr.h"
#include "store/get_data.h"
#include "store/out_file.h"

float alpha = kDefaultAlpha;
float epsilon = kDefaultEpsilon;
float win = kDefaultWin;
int epoch = kDefaultEpoch;
int codes = kDefaultCodes;
int verbose = 0;
int LBGonly = 0;
int LVQonly = 0;
int NewLVQ = 0;
int OptN = kDefaultOptN;
const char* DataFileName = nullptr;
const char* CodeFileName = nullptr;

void usage() {
    std::fprintf(stderr, "\nCodebook training program\n");
    std::fprintf(stderr, "\tcbtrain 1.0\n\n");
    std::fprintf(stderr, "\tUsage: cbtrain [options] datafile codefile\n\n");
    std::fprintf(stderr, "\tWhere [options] can be any of the following:\n");
    std::fprintf(stderr, "\t-a [%4.2f] alpha\n", static_cast<double>(alpha));
    std::fprintf(stderr, "\t-e [%4.2f] epsilon\n", static_cast<double>(epsilon));
    std::fprintf(stderr, "\t-w [%4.2f] window size\n", static_cast<double>(win));
    std::fprintf(stderr, "\t-c [%4d] No. vectors per class, 2, 4, 8, 16, 32 ...\n", codes);
    std::fprintf(stderr, "\t-l [%4d] LVQ training epoch\n", epoch);
    std::fprintf(stderr, "\t-g generating codebook by LBG (no LVQ)\n");
    std::fprintf(stderr, "\t-q retrain the codebook by LVQ (no LBG)\n");
    std::fprintf(stderr, "\t-N New LVQ algorithm by <Quennel>\n");
    std::fprintf(stderr, "\t-n [%d] No. of vectors in group\n", OptN);
    std::fprintf(stderr, "\t-v verbose\n");
    cb_exit(1);
}

void get_comline(int argc, char** argv) {
    int c;
    // "+": stop at the first argument that is not an option, as POSIX does.
    while ((c = getopt(argc, argv, "+a:e:l:w:c:n:Ngqv")) != -1) {
        switch (c) {
            case 'a':
                alpha = static_cast<float>(std::atof(optarg));
                break;
            case 'e':
                epsilon = static_cast<float>(std::atof(optarg));
                break;
            case 'w':
                win = static_cast<float>(std::atof(optarg));
                break;
            case 'l':
                epoch = std::atoi(optarg);
                break;
            case 'c':
                codes = std::atoi(optarg);
                break;
            case 'n':
                OptN = std::atoi(optarg);
                break;
            case 'g':
                LBGonly++;
                break;
            case 'q':
                LVQonly++;
                break;
            case 'N':
                NewLVQ++;
                break;
            case 'v':
                verbose++;
                break;
            default:
                usage();
        }
    }
    if (argc - optind != 2)
        usage();
    DataFileName = argv[optind];
    CodeFileName = argv[optind + 1];
}

void Output_CodeBook(float** CodeBook, const int* CodeClass, int CodeNum, int CodeDim) {
    OutFile out;
    out_open_checked(out, CodeFileName);
    out_printf(out, "%d\n", CodeDim);
    for (int i = 0; i < CodeNum && !out.failed; i++) {
        for (int k = 0; k < CodeDim; k++)
            out_printf(out, "%f ", static_cast<double>(CodeBook[i][k]));
        out_printf(out, "%d\n", CodeClass[i]);
    }
    out_close_checked(out, CodeFileName);
}

int cbtrain_main(int argc, char** argv) {
    get_comline(argc, argv);

    VectorStream data = open_vector_file(DataFileName);
    const int DataDim = read_header(data);
    const int DataNum = VectorNum(data);
    float** DataMatrix = Array_2D<float>(DataNum, DataDim, "DataMatrix");
    int* DataClass = Array_1D<int>(DataNum, "DataClass");
    const int ClassNum = get_data(data, DataMatrix, DataClass, DataNum, DataDim);
    if (verbose)
        std::fprintf(stderr, "%d vector loaded, %d class\n", DataNum, ClassNum);
    if (codes == 0 && !LVQonly) {
        std::fprintf(stderr, "ERROR: -c needs 1 or more code vectors per class\n");
        cb_exit(1);
    }

    int CodeDim = DataDim;
    int CodeNum = 0;
    VectorStream code;
    if (LVQonly) {
        code = open_vector_file(CodeFileName);
        CodeDim = read_header(code);
        if (CodeDim != DataDim) {
            std::fprintf(stderr, "ERROR: CodeDim != DataDim\n");
            cb_exit(255);
        }
        CodeNum = VectorNum(code);
    } else {
        // A product beyond an int cannot be a codebook: the allocation fails.
        const long long product = static_cast<long long>(ClassNum) * codes;
        CodeNum = product > INT_MAX || product < INT_MIN ? -1 : static_cast<int>(product);
    }

    float** OneBook = Array_2D<float>(codes, CodeDim, "OneBook");
    float** CodeBook = Array_2D<float>(CodeNum, CodeDim, "CodeBook");
    int* CodeClass = Array_1D<int>(CodeNum, "CodeClass");

    if (!LVQonly) {
        for (int c = 1; c <= ClassNum; c++) {
            lbg_engine(DataMatrix, DataClass, DataNum, DataDim, c, OneBook, codes);
            for (int r = 0; r < codes; r++) {
                const long long row = static_cast<long long>(c - 1) * codes + r;
                for (int k = 0; k < DataDim; k++)
                    CodeBook[row][k] = OneBook[r][k];
                CodeClass[row] = c;
            }
        }
    } else {
        const int CodeClassNum = get_data(code, CodeBook, CodeClass, CodeNum, CodeDim);
        if (ClassNum > CodeClassNum) {
            std::fprintf(stderr, "ERROR: too many classes in data file!\n");
            cb_exit(255);
        }
    }

    if (!LBGonly) {
        if (CodeNum == 0) {
            std::fprintf(stderr, "ERROR: no code vectors to train\n");
            cb_exit(255);
        }
        if (NewLVQ == 0)
            lvq_engine(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, CodeDim, alpha,
                       epsilon, win, epoch);
        else
            lvq_kern(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, CodeDim, alpha,
                     epsilon, win, epoch);
    }

    Output_CodeBook(CodeBook, CodeClass, CodeNum, CodeDim);

    Free1d(CodeClass);
    Free1d(DataClass);
    Free2d(CodeBook);
    Free2d(DataMatrix);
    Free2d(OneBook);
    return 0;
}
