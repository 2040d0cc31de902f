// cbeval's command line.
#include <getopt.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/threads.h"
#include "driver/cbeval.h"
#include "driver/cbeval_html.h"

// Turns the command line into an EvalSettings, or ends the run with a reason and the usage text.
// eval_comline works in three steps: getopt_long fills the settings one option at a time, the
// arguments left over become the datafile and the codefiles, and then combinations that contradict
// each other are refused. Those checks come last because options may be given in any order, so
// none can be judged before all are read. bad_command_line does not return, so the code after a
// refusal can rely on what was checked.
const char* const kEvalUsage =
    "\nCodebook evaluation program\n"
    "\tcbeval 1.0\n\n"
    "\tUsage: cbeval [options] datafile codefile [codefile ...]\n"
    "\t       cbeval -u [-o predfile] [--scores] datafile codefile\n\n"
    "\tClassifies each vector of datafile by its nearest code vector\n"
    "\tand prints the accuracy, a per-class table, the confusions\n"
    "\tand the mean squared distance on standard output.\n"
    "\tSeveral codefiles are compared with the first (McNemar's test).\n\n"
    "\tWhere [options] can be any of the following:\n"
    "\t-o predfile write the assigned class of each vector, one a line\n"
    "\t-j threads  threads to use (default: CBTRAIN_THREADS, else all usable cores)\n"
    "\t-u datafile holds vectors without labels: write only the classes\n"
    "\t--scores with -o (or -u): the class and the squared distance to\n"
    "\t         the nearest code vector of every class, per vector\n"
    "\t         (and the class probabilities with a temperature)\n"
    "\t--metric file classify under a learnt metric (cbfit --metric)\n"
    "\t--temperature tau with --scores: the class probabilities at tau\n"
    "\t         (default: the metric file's, when it holds one)\n"
    "\t--json print the report as one JSON object\n"
    "\t--html file write the report as a self-contained HTML page\n"
    "\t--labels mapfile class names, one \"class<TAB>name\" line each\n"
    "\t         (with -u: the classes written by name)\n"
    "\t--features file with --html: feature names, one a line\n"
    "\t--image WxH with --html: every code vector as a W x H grey image\n"
    "\t-h, --help this help\n"
    "\t--version the version\n";

namespace {

// The reason goes to standard error first, and the usage follows as cb_fail's message with status
// 1. A null why prints the usage alone, for callers whose message is out already.
[[noreturn]] void bad_command_line(const char* why) {
    if (why != nullptr)
        std::fprintf(stderr, "cbeval: %s\n", why);
    cb_fail(1, "%s", kEvalUsage);
}

// A temperature read whole: a finite number above 0.
double temperature_value(const char* text) {
    char* end = nullptr;
    const double tau = std::strtod(text, &end);
    // strtod stops at the first character it cannot use, so "0.5x" leaves end at the x and an
    // empty text leaves end at text; both are refused. Writing !(tau > 0) also catches NaN, which
    // a test for tau <= 0 would let through. strtod skips leading blanks, so " 2" needs the
    // isspace test to be refused.
    if (end == text || *end != '\0' || !(tau > 0) || !std::isfinite(tau) ||
        std::isspace(static_cast<unsigned char>(*text))) {
        const std::string why = std::string("invalid value '") + text +
                                "' for --temperature (a number above 0 expected)";
        bad_command_line(why.c_str());
    }
    return tau;
}

}  // namespace

void eval_comline(int argc, char** argv, EvalSettings& s) {
    // The values start at 256, above any character code, so a long option without a short form
    // cannot be mistaken for 'o', 'j', 'u', 'h' or the '?' of an error.
    enum { kScores = 256, kJson, kHtml, kLabels, kVersion, kFeatures, kImage, kMetric, kTemp };
    static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, kVersion},
                                      {"scores", no_argument, nullptr, kScores},
                                      {"json", no_argument, nullptr, kJson},
                                      {"html", required_argument, nullptr, kHtml},
                                      {"labels", required_argument, nullptr, kLabels},
                                      {"features", required_argument, nullptr, kFeatures},
                                      {"image", required_argument, nullptr, kImage},
                                      {"metric", required_argument, nullptr, kMetric},
                                      {"temperature", required_argument, nullptr, kTemp},
                                      {nullptr, 0, nullptr, 0}};
    // getopt_long keeps its place in this global; setting it starts the scan at the first argument
    // even if another scan ran earlier in the process.
    optind = 1;
    int c;
    // "+": stop at the first argument that is not an option, as POSIX does.
    while ((c = getopt_long(argc, argv, "+o:j:uh", longopts, nullptr)) != -1) {
        switch (c) {
            case 'o':
                // optarg points into argv and is kept as it is, here and for the other names, so
                // argv must outlive the settings.
                s.pred_name = optarg;
                break;
            case 'j':
                s.threads = parse_thread_count(optarg);
                // Refusing everything below 1 leaves 0 free to mean that -j was not given.
                if (s.threads < 1)
                    cb_fail(1, "ERROR: -j must be a positive integer, not \"%s\"\n", optarg);
                break;
            case 'u':
                s.unlabelled = true;
                break;
            case 'h':
                s.help = true;
                break;
            case kVersion:
                s.version = true;
                break;
            case kScores:
                s.scores = true;
                break;
            case kJson:
                s.json = true;
                break;
            case kHtml:
                s.html_name = optarg;
                break;
            case kLabels:
                s.labels_name = optarg;
                break;
            case kMetric:
                s.metric_name = optarg;
                break;
            case kTemp:
                s.temperature = temperature_value(optarg);
                break;
            case kFeatures:
                s.features_name = optarg;
                break;
            case kImage:
                // The message needs the argument formatted into it, so it is printed here and
                // bad_command_line adds only the usage.
                if (!parse_image_size(optarg, &s.image_width, &s.image_height)) {
                    std::fprintf(stderr,
                                 "cbeval: --image takes WxH, W and H from 1 to 4096, not \"%s\"\n",
                                 optarg);
                    bad_command_line(nullptr);
                }
                break;
            default:
                // By default getopt_long has already named the unknown option or the missing
                // argument on standard error, so no reason is given again.
                bad_command_line(nullptr);
        }
    }
    // Help and version need no files, so they leave before the file count is checked.
    if (s.help || s.version)
        return;
    if (s.threads == 0)
        s.threads = threads_from_environment();
    // getopt_long steps over a "--" that ends the options, which leaves it just before optind. The
    // names after it may then begin with '-'.
    const bool dashdash = optind > 1 && std::strcmp(argv[optind - 1], "--") == 0;
    if (argc - optind < 2)
        bad_command_line(nullptr);
    // Options come first: one after the file names is a mistake, not a file.
    for (int i = optind; i < argc && !dashdash; i++)
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            bad_command_line((std::string("options come first: '") + argv[i] +
                              "' follows the file names ('--' before a file of that name)")
                                 .c_str());
    // For "cbeval -u d c", argc is 4 and optind is 2: the data is argv[2], the codefiles start at
    // argv[3] and their count is 4 - 2 - 1 = 1. The count is at least 1, since fewer than two
    // names were refused above.
    s.data_name = argv[optind];
    s.code_names = argv + optind + 1;
    s.code_count = argc - optind - 1;
    int standard = 0;
    for (int i = optind; i < argc; i++)
        standard += std::strcmp(argv[i], "-") == 0;
    if (standard > 1)
        bad_command_line("standard input (-) can be read once");
    // "-" as an output is standard output: -u's classes go there anyway, and
    // the report has it otherwise (a file named "-" was made instead).
    if (s.pred_name != nullptr && std::strcmp(s.pred_name, "-") == 0) {
        if (!s.unlabelled)
            bad_command_line(
                "-o -: the report takes standard output (-u writes the classes there)");
        // From here on a null pred_name with unlabelled set means that the classes go to standard
        // output.
        s.pred_name = nullptr;
    }
    if (s.html_name != nullptr && std::strcmp(s.html_name, "-") == 0)
        bad_command_line("--html -: the report takes standard output; name a file");
    if (s.unlabelled && s.code_count != 1)
        bad_command_line("-u takes one codefile");
    if (s.unlabelled && (s.json || s.html_name != nullptr))
        bad_command_line("-u writes no report: --json and --html do not apply");
    if (s.unlabelled && s.scores && s.labels_name != nullptr)
        bad_command_line("--scores writes class numbers: --labels does not apply");
    // A size that was read has a width of at least 1, so a width above 0 tells that --image was
    // given.
    if ((s.features_name != nullptr || s.image_width > 0) && s.html_name == nullptr)
        bad_command_line("--features and --image draw in the HTML report: they need --html");
    // temperature_value accepts only numbers above 0, so this holds exactly when --temperature was
    // given.
    if (s.temperature > 0 && !s.scores)
        bad_command_line("--temperature gives the probabilities of --scores: it needs --scores");
    if (s.pred_name != nullptr && s.code_count != 1)
        bad_command_line("-o takes one codefile");
    if (s.scores && s.pred_name == nullptr && !s.unlabelled)
        bad_command_line("--scores needs -o predfile (or -u)");
}
