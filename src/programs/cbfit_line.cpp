// cbfit's command line: the options, their values and which rules take them.
#include <climits>
#include <cmath>
#include <string>

#include "driver/options.h"
#include "programs/cbfit.h"

namespace {

using cbtrain::Algorithm;

// Used both as the name handed to the option readers and in the messages of usage_error.
const char* const kProgram = "cbfit";

// In the order of cbtrain::Algorithm.
const char* const kRules[] = {"window", "group", "lbg",   "lvq1", "olvq1",
                              "glvq",   "grlvq", "gmlvq", nullptr};
// In the order of cbtrain::Activation.
const char* const kActivations[] = {"identity", "sigmoid", nullptr};

// A key is the value the option scan returns. Options with a short form use that letter's code;
// the long-only ones start at 256, above any character code, so the two kinds cannot collide.
// kVersion must stay the largest key, because fit_comline sizes its table of seen options by it.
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
    kInitMetric,
    kMetric,
    kRelevanceRate,
    kActivation,
    kBeta,
    kRank,
    kVersion,
};

// The null flag field makes the scan return the key itself instead of storing it. The row of nulls
// ends the table for getopt and for the loop in long_name, so new options go above it.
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
    {"relevance-rate", required_argument, nullptr, kRelevanceRate},
    {"activation", required_argument, nullptr, kActivation},
    {"beta", required_argument, nullptr, kBeta},
    {"rank", required_argument, nullptr, kRank},
    {"init", required_argument, nullptr, kInit},
    {"init-metric", required_argument, nullptr, kInitMetric},
    {"metric", required_argument, nullptr, kMetric},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
// A colon marks a letter that takes a value and has to agree with required_argument in kLongs. v
// has none, which is what lets -vvv be read as three separate options.
const char* const kShorts = "r:c:a:e:w:n:l:j:vh";

// Gives a rule its own bit, so a set of rules fits in one unsigned. With the order of kRules, lvq1
// is number 3 and gets 1 << 3 = 8.
constexpr unsigned rule_bit(Algorithm a) {
    return 1u << static_cast<unsigned>(a);
}
// Bits beyond the existing rules are set too, which does no harm: the masks are tested against one
// rule's bit at a time.
constexpr unsigned kEveryRule = ~0u;
constexpr unsigned kTrainingRules = kEveryRule & ~rule_bit(Algorithm::lbg);
constexpr unsigned kLearntMetric = rule_bit(Algorithm::grlvq) | rule_bit(Algorithm::gmlvq);
constexpr unsigned kGeneralised = rule_bit(Algorithm::glvq) | kLearntMetric;

// The rules an option applies to; options not listed apply to every rule.
struct Applies {
    int key;
    unsigned rules;
};
// Checked from top to bottom after the scan, so with several misplaced options the topmost row
// here is the one reported, not the first one typed.
const Applies kApplies[] = {
    {kAlpha, kTrainingRules},
    {kEpochs, kTrainingRules},
    {kSeed, kTrainingRules},
    {kEpsilon, rule_bit(Algorithm::window) | rule_bit(Algorithm::group)},
    {kWindow, rule_bit(Algorithm::window)},
    {kGroupSize, rule_bit(Algorithm::group)},
    {kRelevanceRate, kLearntMetric},
    {kActivation, kGeneralised},
    {kBeta, kGeneralised},
    {kRank, rule_bit(Algorithm::gmlvq)},
    {kInitMetric, kLearntMetric},
};

// Finds the long spelling of a key, so messages name --alpha even when -a was typed. A key that is
// not in kLongs gives an empty string.
std::string long_name(int key) {
    for (const option* o = kLongs; o->name != nullptr; o++)
        if (o->val == key)
            return std::string("--") + o->name;
    return "";
}

// The flag is all that separates this range from kZeroOrMore: it leaves out the lower end. Alpha
// and beta must be above zero, while a relevance rate of 0 is accepted.
const NumberRange kAboveZero{0.0, true, HUGE_VAL};
const NumberRange kZeroToOne{0.0, false, 1.0};
const NumberRange kZeroOrMore{0.0, false, HUGE_VAL};

}  // namespace

std::string fit_usage() {
    // A default-constructed Settings supplies the defaults shown, so the text follows a change of
    // them. The olvq1 rate comes from its own constant, since fit_comline puts it in only after
    // the scan.
    const cbtrain::Settings d;
    std::string text =
        "Usage: cbfit [OPTION]... DATAFILE CODEFILE\n"
        "Train a labelled codebook for a nearest-prototype classifier on the vectors\n"
        "of DATAFILE and write it to CODEFILE, which is replaced only once it is\n"
        "complete. Whatever integers label the vectors are the classes.\n"
        "\n";
    text += option_line("-r, --rule=RULE", "the rule [window]: window (windowed LVQ), group");
    // An empty first column continues the description of the option above.
    text += option_line("", "(group LVQ), lbg (the design alone), lvq1, olvq1,");
    text += option_line("", "glvq, grlvq (relevances) or gmlvq (a matrix)");
    text +=
        option_line("-c, --codes=N", "code vectors per class [" + std::to_string(d.codes) + "]");
    text += option_line("    --init=CODEFILE", "start from this codebook instead of a design");
    text += option_line("-a, --alpha=A",
                        "initial learning rate [" + shown_value(d.alpha) +
                            "; olvq1: " + shown_value(cbtrain::kDefaultAlphaOlvq1) + "]");
    text += option_line("-l, --epochs=N", "passes over the data [" + std::to_string(d.epoch) + "]");
    text += option_line("-e, --epsilon=E", "window, group: factor of the epsilon update [" +
                                               shown_value(d.epsilon) + "]");
    text += option_line("-w, --window=W", "window: window size [" + shown_value(d.win) + "]");
    text += option_line("-n, --group-size=N",
                        "group: vectors in a group [" + std::to_string(d.OptN) + "]");
    text += option_line("    --relevance-rate=R", "grlvq, gmlvq: learning rate of the metric");
    text += option_line("", "[alpha / 50]");
    text += option_line("    --activation=F", "glvq, grlvq, gmlvq: f of the cost, identity or");
    text += option_line("", "sigmoid [identity]");
    text += option_line("    --beta=B", "with --activation=sigmoid: its slope [" +
                                            shown_value(cbtrain::kDefaultBeta) + "]");
    text += option_line("    --rank=N", "gmlvq: rows of the matrix [the dimension]");
    text += option_line("    --init-metric=FILE", "grlvq, gmlvq with --init: continue this metric");
    text += option_line("    --metric=FILE", "write the learnt metric and the temperature of");
    text += option_line("", "the class probabilities to FILE (for cbeval)");
    text += option_line("    --seed=N", "seed the generator (0 to 4294967295); without it");
    text += option_line("", "every run draws the same fixed stream");
    text += option_line("-j, --threads=N", "threads [CBTRAIN_THREADS, else all usable cores];");
    text += option_line("", "never a byte of the output changes");
    text += option_line("-v, --verbose", "report the run on standard error (the LVQ family:");
    text += option_line("", "a line per epoch, its cost and training errors);");
    text += option_line("", "-vv and -vvv tell more");
    text += option_line("-h, --help", "display this help and exit");
    text += option_line("    --version", "output version information and exit");
    text +=
        "\n"
        "Classes are designed in increasing label order, exactly --codes code vectors\n"
        "each (a class with fewer distinct vectors gets those, with a warning).\n"
        "Exit status: 0 on success, 1 for a bad command line, 255 for a file that\n"
        "cannot be read or written or does not fit the run.\n";
    return text;
}

// Works in two stages: the scan stores values and notes which options were seen, then the
// combinations are checked. Because nothing is compared during the scan, --beta=2
// --activation=sigmoid and the reverse order are treated alike.
void fit_comline(int argc, char** argv, FitCommand& command) {
    cbtrain::Settings& s = command.settings;
    // Records that an option was typed, which its value cannot show: an explicit --alpha equal to
    // the default would otherwise look like none.
    bool given[kVersion + 1] = {};
    optind = 0;  // a fresh scan (glibc), also for a second call
    int c;
    while ((c = next_option(kProgram, argc, argv, kShorts, kLongs)) != -1) {
        given[c] = true;
        const std::string name = long_name(c);
        switch (c) {
            case kRule:
                // word_value's result is cast straight to the enum, so the order of kRules decides
                // which rule runs: lbg, at index 2, becomes Algorithm 2.
                s.algorithm = static_cast<Algorithm>(word_value(kProgram, name, optarg, kRules));
                break;
            case kCodes:
                // The upper limit INT_MAX is what keeps the narrowing to int from changing the
                // value.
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
                // A separate flag is needed because 0 is a valid seed and also the field's initial
                // value.
                command.seeded = true;
                command.seed = static_cast<std::uint32_t>(
                    integer_value(kProgram, name, optarg, 0, UINT32_MAX));
                break;
            case kThreads:
                s.threads = static_cast<int>(integer_value(kProgram, name, optarg, 1, INT_MAX));
                break;
            case kRelevanceRate:
                s.relevance_rate = number_value(kProgram, name, optarg, kZeroOrMore);
                break;
            case kActivation:
                s.activation = static_cast<cbtrain::Activation>(
                    word_value(kProgram, name, optarg, kActivations));
                break;
            case kBeta:
                s.beta = number_value(kProgram, name, optarg, kAboveZero);
                break;
            case kRank:
                s.rank = static_cast<int>(integer_value(kProgram, name, optarg, 1, INT_MAX));
                break;
            case kInit:
                // Keeps the pointer without copying the text, so the argument strings must outlive
                // command.
                command.init_name = optarg;
                break;
            case kInitMetric:
                command.init_metric_name = optarg;
                break;
            case kMetric:
                command.metric_name = optarg;
                break;
            case kVerbose:
                s.verbose++;
                break;
            case kHelp:
                // The scan goes on after this, so a bad option later on the line is still reported
                // instead of the help.
                command.help = true;
                break;
            case kVersion:
                command.version = true;
                break;
            // Also catches a key added to kLongs without a case here.
            default:
                usage_error(kProgram, "unknown option");
        }
    }
    // Leaves before the checks and the operands, so --help works without files. data_name and
    // code_name are not set on this path; callers must look at help and version first.
    if (command.help || command.version)
        return;
    const std::string rule = std::string("--rule ") + kRules[static_cast<int>(s.algorithm)];
    // For example, --window with lvq1 tests mask 1 against bit 8; the result is 0, so the option
    // is refused.
    for (const Applies& a : kApplies)
        if (given[a.key] && (a.rules & rule_bit(s.algorithm)) == 0)
            usage_error(kProgram, long_name(a.key) + " does not apply to " + rule);
    if (given[kCodes] && command.init_name != nullptr)
        usage_error(kProgram, "--codes does not apply with --init (the codebook sets the codes)");
    if (given[kInitMetric] && command.init_name == nullptr)
        usage_error(kProgram, "--init-metric needs --init");
    if (given[kRank] && given[kInitMetric])
        usage_error(kProgram,
                    "--rank does not apply with --init-metric (the metric sets the rank)");
    // Rules without an activation have already been refused by the loop above, so this concerns
    // glvq, grlvq and gmlvq.
    if (given[kBeta] && s.activation != cbtrain::Activation::sigmoid)
        usage_error(kProgram, "--beta does not apply to --activation identity");
    // Has to wait for the end of the scan, as --alpha may stand before or after --rule. An
    // explicit rate is kept.
    if (s.algorithm == Algorithm::olvq1 && !given[kAlpha])
        s.alpha = cbtrain::kDefaultAlphaOlvq1;
    // After the scan optind is the index of the first operand. For cbfit --rule=lbg d c, argc is 4
    // and optind 2, which leaves the two files required.
    if (argc - optind < 2)
        usage_error(kProgram, "missing file operand");
    if (argc - optind > 2)
        usage_error(kProgram, "too many file operands");
    command.data_name = argv[optind];
    command.code_name = argv[optind + 1];
}
