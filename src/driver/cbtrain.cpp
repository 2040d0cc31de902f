/*
 * Runs one training job from the command line: it reads the data vectors, gets a starting
 * codebook, refines it and writes it out. The starting codebook is designed from the data or, with
 * -q, read from the code file that the result later replaces. The parsed settings go along to each
 * stage, and a sink carries messages and progress. Failures travel as exceptions up to
 * cbtrain_main, which turns a cbtrain::Error into a message and an exit status.
 */
#include "driver/cbtrain.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/sink.h"
#include "base/threads.h"
#include "driver/api_detail.h"
#include "driver/progress.h"
#include "store/allo_arr.h"
#include "store/out_file.h"

// Shows the values as they stand when it is called, so options parsed before the faulty one appear
// in it: after -c 8 and an unknown option, the -c line shows 8.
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
    // The text goes in as an argument, not as the format, so that a percent sign in it would print
    // as it is.
    cb_fail(1, "%s", text.c_str());
}

// A repeated value option keeps its last value, while the flags are counted. getopt keeps its
// position in the global optind, so a second parse in the same process would go on from there.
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
            // getopt returns '?' for an unknown option or a missing argument. No break is needed,
            // as usage does not return.
            default:
                usage(s);
        }
    }
    if (argc - optind != 2)
        usage(s);
    // -g takes precedence over -N when both are given. -q plays no part here; cbtrain_run tests it
    // when choosing the starting codebook.
    s.algorithm = line.LBGonly  ? cbtrain::Algorithm::lbg
                  : line.NewLVQ ? cbtrain::Algorithm::group
                                : cbtrain::Algorithm::window;
    // Both names point into argv, which must outlive line.
    line.DataFileName = argv[optind];
    line.CodeFileName = argv[optind + 1];
}

void Output_CodeBook(const char* path, float** CodeBook, const int* CodeClass, int CodeNum,
                     int CodeDim) {
    // The write itself returns nothing; a failure is kept in out and is left for the checked close
    // to report.
    OutFile out;
    out_open_checked(out, path);
    write_codebook_text(out, CodeBook, CodeClass, CodeNum, CodeDim);
    out_close_checked(out, path);
}

void write_codebook_text(OutFile& out, float** CodeBook, const int* CodeClass, int CodeNum,
                         int CodeDim) {
    // The dimension stands alone on the first line, then each vector takes one line with its class
    // last: dimension 2 gives "2", then for instance "0.500000 1.250000 3".
    out_printf(out, "%d\n", CodeDim);
    // Once a write has failed, the remaining vectors are not formatted.
    for (int i = 0; i < CodeNum && !out.failed; i++) {
        for (int k = 0; k < CodeDim; k++)
            out_printf(out, "%f ", static_cast<double>(CodeBook[i][k]));
        out_printf(out, "%d\n", CodeClass[i]);
    }
}

namespace {

// The code file of a retraining run, checked and allocated in the program's
// order: the dimension before the records are counted, then OneBook (which a
// run allocates whatever it does), then the codebook.
cbtrain::VectorSet read_code_file(const char* path, int DataDim, int codes) {
    // Declared outside the hook so that it stays allocated until the codebook has been read.
    Owned2D<float> OneBook;
    ReadHooks hooks;
    hooks.after_header = [&](int CodeDim) {
        if (CodeDim != DataDim)
            cb_fail(255, "ERROR: CodeDim != DataDim\n");
    };
    hooks.before_alloc = [&](int CodeDim, int) {
        OneBook = Owned2D<float>(codes, CodeDim, "OneBook");
    };
    return read_vectors_hooked(path, "CodeBook", "CodeClass", hooks);
}

int cbtrain_run(int argc, char** argv) {
    // Before anything else: a bad value must not cost a read or touch a file.
    const int threads = threads_from_environment();
    CommandLine line;
    get_comline(argc, argv, line);
    // The thread count comes from the environment, not from an option, so it is put in after
    // parsing.
    line.settings.threads = threads;
    const cbtrain::Settings& settings = line.settings;
    // On a terminal, without -v, a status line shows how far the run is; it is
    // erased before any message and when the run ends, also on an error.
    ProgressLine progress;
    cbtrain::Sink sink;  // standard error
    if (!settings.verbose && progress_start_terminal(progress, "cbtrain")) {
        sink.write = progress_write;
        sink.progress = progress_update;
        // The sink keeps a pointer to progress, which is therefore declared first and outlives it.
        sink.context = &progress;
    }
    ProgressScope erase_at_end(progress);

    const cbtrain::VectorSet data =
        cbtrain::read_vectors(line.DataFileName, sink, settings.threads);
    const cbtrain::VectorView training = cbtrain::view(data);
    if (settings.verbose)
        sink_printf(sink, "%d vector loaded, %d class\n", data.count, data.max_label);

    cbtrain::VectorSet book;
    if (line.LVQonly) {
        book = read_code_file(line.CodeFileName, data.dim, settings.codes);
        // A codebook from a file need not fit the data, so it is checked before refine works on
        // it; a designed one comes from the data itself.
        cbtrain::check_retrain(book, training);
    } else {
        book = cbtrain::design(training, settings, sink);
    }
    cbtrain::Random random;
    // Called in every mode, also with -g; the algorithm in settings tells it what was asked for.
    cbtrain::refine(book, training, settings, random, sink);
    // Writing comes last, so a run that fails in an earlier stage has not touched the code file,
    // which with -q is also its input.
    cbtrain::write_codebook(line.CodeFileName, book);
    return 0;
}

}  // namespace

int cbtrain_main(int argc, char** argv) {
    try {
        return cbtrain_run(argc, argv);
    } catch (const cbtrain::Error& e) {
        // Unwinding has already ended the ProgressScope, so the message does not land on the
        // status line. fputs adds no newline; the messages bring their own.
        std::fputs(e.what(), stderr);
        return e.status();
    }
}
