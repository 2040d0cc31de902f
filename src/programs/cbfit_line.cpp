// cbfit's command line: the options, their values and which rules take them.
#include <climits>
#include <cmath>
#include <string>

#include "driver/options.h"
#include "programs/cbfit.h"

namespace {

using cbtrain::Algorithm;

const char* const kProgram = "cbfit";

// In the order of cbtrain::Algorithm; the rules offered so far.
const char* const kRules[] = {"window", "group", "lbg", nullptr};

enum Key {
    kRule = 'r',
    kCodes = 'c',
    kAlpha = 'a',
    kEpsilon = 'e',
    kWindow = 'w',
    kGroupSize = 'n',
    kEpochs = 'l',
    kThreads = 'j',
    kVerbose = 'v',
    kHelp = 'h',
    kSeed = 256,
    kInit,
    kVersion,
};

const option kLongs[] = {
    {"rule", required_argument, nullptr, kRule},
    {"codes", required_argument, nullptr, kCodes},
    {"alpha", required_argument, nullptr, kAlpha},
    {"epsilon", required_argument, nullptr, kEpsilon},
    {"window", required_argument, nullptr, kWindow},
    {"group-size", required_argument, nullptr, kGroupSize},
    {"epochs", required_argument, nullptr, kEpochs},
    {"seed", required_argument, nullptr, kSeed},
    {"threads", required_argument, nullptr, kThreads},
    {"init", required_argument, nullptr, kInit},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
const char* const kShorts = "r:c:a:e:w:n:l:j:vh";

constexpr unsigned rule_bit(Algorithm a) {
    return 1u << static_cast<unsigned>(a);
}
constexpr unsigned kEveryRule = ~0u;
constexpr unsigned kTrainingRules = kEveryRule & ~rule_bit(Algorithm::lbg);

// The rules an option applies to; options not listed apply to every rule.
struct Applies {
    int key;
    unsigned rules;
};
const Applies kApplies[] = {
    {kAlpha, kTrainingRules},
    {kEpochs, kTrainingRules},
    {kSeed, kTrainingRules},
    {kEpsilon, rule_bit(Algorithm::window) | rule_bit(Algorithm::group)},
    {kWindow, rule_bit(Algorithm::window)},
    {kGroupSize, rule_bit(Algorithm::group)},
};

std::string long_name(int key) {
    for (const option* o = kLongs; o->name != nullptr; o++)
        if (o->val == key)
            return std::string("--") + o->name;
    return "";
}

const NumberRange kAboveZero{0.0, true, HUGE_VAL};
const NumberRange kZeroToOne{0.0, false, 1.0};

}  // namespace

std::string fit_usage() {
    const cbtrain::Settings d;
    std::string text =
        "Usage: cbfit [OPTION]... DATAFILE CODEFILE\n"
        "Train a labelled codebook for a nearest-prototype classifier on the vectors\n"
        "of DATAFILE and write it to CODEFILE, which is replaced only once it is\n"
        "complete. Whatever integers label the vectors are the classes.\n"
        "\n";
    text += option_line("-r, --rule=RULE", "the training rule [window]: window (windowed LVQ),");
    text += option_line("", "group (group LVQ) or lbg (the design alone)");
    text +=
        option_line("-c, --codes=N", "code vectors per class [" + std::to_string(d.codes) + "]");
    text += option_line("    --init=CODEFILE", "start from this codebook instead of a design");
    text += option_line("-a, --alpha=A", "initial learning rate [" + shown_value(d.alpha) + "]");
    text += option_line("-l, --epochs=N", "passes over the data [" + std::to_string(d.epoch) + "]");
    text += option_line("-e, --epsilon=E", "window, group: factor of the epsilon update [" +
                                               shown_value(d.epsilon) + "]");
    text += option_line("-w, --window=W", "window: window size [" + shown_value(d.win) + "]");
    text += option_line("-n, --group-size=N",
                        "group: vectors in a group [" + std::to_string(d.OptN) + "]");
    text += option_line("    --seed=N", "seed the generator (0 to 4294967295); without it");
    text += option_line("", "every run draws the same fixed stream");
    text += option_line("-j, --threads=N", "threads [CBTRAIN_THREADS, else every usable core];");
    text += option_line("", "never a byte of the output changes");
    text += option_line("-v, --verbose", "report the run on standard error; -vv more");
    text += option_line("-h, --help", "display this help and exit");
    text += option_line("    --version", "output version information and exit");
    text +=
        "\n"
        "Classes are designed in increasing label order.\n"
        "Exit status: 0 on success, 1 for a bad command line, 255 for a file that\n"
        "cannot be read or written or does not fit the run.\n";
    return text;
}

void fit_comline(int argc, char** argv, FitCommand& command) {
    cbtrain::Settings& s = command.settings;
    bool given[kVersion + 1] = {};
    optind = 0;  // a fresh scan (glibc), also for a second call
    int c;
    while ((c = next_option(kProgram, argc, argv, kShorts, kLongs)) != -1) {
        given[c] = true;
        const std::string name = long_name(c);
        switch (c) {
            case kRule:
                s.algorithm = static_cast<Algorithm>(word_value(kProgram, name, optarg, kRules));
                break;
            case kCodes:
                s.codes = static_cast<int>(integer_value(kProgram, name, optarg, 1, INT_MAX));
                break;
            case kAlpha:
                s.alpha = number_value(kProgram, name, optarg, kAboveZero);
                break;
            case kEpsilon:
                s.epsilon = number_value(kProgram, name, optarg, kZeroToOne);
                break;
            case kWindow:
                s.win = number_value(kProgram, name, optarg, kZeroToOne);
                break;
            case kGroupSize:
                s.OptN = static_cast<int>(integer_value(kProgram, name, optarg, 1, INT_MAX));
                break;
            case kEpochs:
                s.epoch = static_cast<int>(integer_value(kProgram, name, optarg, 1, INT_MAX));
                break;
            case kSeed:
                command.seeded = true;
                command.seed = static_cast<std::uint32_t>(
                    integer_value(kProgram, name, optarg, 0, UINT32_MAX));
                break;
            case kThreads:
                s.threads = static_cast<int>(integer_value(kProgram, name, optarg, 1, INT_MAX));
                break;
            case kInit:
                command.init_name = optarg;
                break;
            case kVerbose:
                s.verbose++;
                break;
            case kHelp:
                command.help = true;
                break;
            case kVersion:
                command.version = true;
                break;
            default:
                usage_error(kProgram, "unknown option");
        }
    }
    if (command.help || command.version)
        return;
    const std::string rule = std::string("--rule ") + kRules[static_cast<int>(s.algorithm)];
    for (const Applies& a : kApplies)
        if (given[a.key] && (a.rules & rule_bit(s.algorithm)) == 0)
            usage_error(kProgram, long_name(a.key) + " does not apply to " + rule);
    if (given[kCodes] && command.init_name != nullptr)
        usage_error(kProgram, "--codes does not apply with --init (the codebook sets the codes)");
    if (argc - optind < 2)
        usage_error(kProgram, "missing file operand");
    if (argc - optind > 2)
        usage_error(kProgram, "too many file operands");
    command.data_name = argv[optind];
    command.code_name = argv[optind + 1];
}
