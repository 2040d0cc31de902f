// cbfit's run: labels as they stand mapped onto the engine's classes 1..K and
// back, the design or a given codebook, the rule, the codebook written whole.
#include "programs/cbfit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/numeric.h"
#include "base/sink.h"
#include "base/threads.h"
#include "driver/options.h"
#include "driver/progress.h"
#include "store/file_clash.h"
#include "store/metric_file.h"

namespace {

const char* const kProgram = "cbfit";

// The labels of the run in increasing order; class k of the engine (from 1)
// is labels[k - 1].
struct Classes {
    std::vector<int> labels;

    int class_of(int label) const {
        return static_cast<int>(std::lower_bound(labels.begin(), labels.end(), label) -
                                labels.begin()) +
               1;
    }
};

void add_labels(std::vector<int>& into, const cbtrain::VectorSet& set) {
    into.insert(into.end(), set.labels, set.labels + set.count);
    std::sort(into.begin(), into.end());
    into.erase(std::unique(into.begin(), into.end()), into.end());
}

void to_classes(cbtrain::VectorSet& set, const Classes& classes) {
    for (int i = 0; i < set.count; i++)
        set.labels[i] = classes.class_of(set.labels[i]);
    set.max_label = set.count > 0 ? static_cast<int>(classes.labels.size()) : -1;
}

void to_labels(cbtrain::VectorSet& set, const Classes& classes) {
    for (int i = 0; i < set.count; i++)
        set.labels[i] = classes.labels[static_cast<std::size_t>(set.labels[i] - 1)];
}

// Where the run's messages go: through the status line when there is one (it
// is erased first), with the engine's class numbers in the design's lines
// turned back into the labels they stand for.
struct Report {
    ProgressLine* line = nullptr;
    const Classes* classes = nullptr;
    const cbtrain::Sink* sink = nullptr;  // for the epoch lines
    int verbose = 0;
    cbtrain::Algorithm rule = cbtrain::Algorithm::window;
};

// A line that names an engine class by its number: the text before the
// number, and what the program makes of the line.
struct ClassLine {
    const char* head;
    const char* ours;  // put before the line: a warning is cbfit's message
};
const ClassLine kClassLines[] = {{"VQLBG for class ", ""}, {"warning: class ", "cbfit: "}};

void report_write(void* context, const char* text, std::size_t length) {
    const Report& r = *static_cast<const Report*>(context);
    std::string said(text, length);
    for (const ClassLine& l : kClassLines) {
        const std::size_t head = std::strlen(l.head);
        int k = 0, used = 0;
        if (r.classes != nullptr && said.compare(0, head, l.head) == 0 &&
            std::sscanf(said.c_str() + head, "%d%n", &k, &used) == 1 && k >= 1 &&
            static_cast<std::size_t>(k) <= r.classes->labels.size())
            said = l.ours + said.substr(0, head) +
                   std::to_string(r.classes->labels[static_cast<std::size_t>(k - 1)]) +
                   said.substr(head + static_cast<std::size_t>(used));
    }
    if (r.line != nullptr) {
        progress_write(r.line, said.data(), said.size());
        return;
    }
    std::fwrite(said.data(), 1, said.size(), stderr);
}

void report_progress(void* context, const cbtrain::Progress& p) {
    progress_update(static_cast<const Report*>(context)->line, p);
}

bool generalised(cbtrain::Algorithm rule) {
    return rule == cbtrain::Algorithm::glvq || rule == cbtrain::Algorithm::grlvq ||
           rule == cbtrain::Algorithm::gmlvq;
}

bool learns_metric(cbtrain::Algorithm rule) {
    return rule == cbtrain::Algorithm::grlvq || rule == cbtrain::Algorithm::gmlvq;
}

bool program_rule(cbtrain::Algorithm rule) {
    return rule == cbtrain::Algorithm::window || rule == cbtrain::Algorithm::group ||
           rule == cbtrain::Algorithm::lbg;
}

// -v: an epoch's line, a learning curve to watch or plot; -vv the rule's own
// quantities after it.
void report_epoch(void* context, const cbtrain::EpochReport& e) {
    const Report& r = *static_cast<const Report*>(context);
    std::string line = "epoch " + std::to_string(e.epoch) + " of " + std::to_string(e.epochs) + ":";
    char part[128];
    if (generalised(r.rule)) {
        std::snprintf(part, sizeof part, " cost %.9g,", e.cost);
        line += part;
    }
    std::snprintf(
        part, sizeof part, " errors %lld of %lld (%.2f%%)", e.errors, e.steps,
        e.steps > 0 ? 100.0 * static_cast<double>(e.errors) / static_cast<double>(e.steps) : 0.0);
    line += part;
    if (r.verbose >= 2) {
        std::snprintf(part, sizeof part, ", rate %.9g", e.rate_mean);
        line += part;
        if (learns_metric(r.rule)) {
            std::snprintf(part, sizeof part, ", relevance sum %.9g, largest %.9g", e.relevance_sum,
                          e.relevance_max);
            line += part;
        }
    }
    line += "\n";
    r.sink->write(r.sink->context, line.data(), line.size());
}

// Training on a NaN or an infinity gives no codebook worth having, whatever
// the rule: refused by name before any work (cbtrain trains on them).
void check_finite(const cbtrain::VectorSet& set, const char* name) {
    for (int i = 0; i < set.count; i++)
        for (int k = 0; k < set.dim; k++)
            if (!std::isfinite(set.rows[i][k]))
                cb_fail(255, "%s: %s: vector %d, component %d, is not finite\n", kProgram, name,
                        i + 1, k + 1);
}

// The starting codebook of --init, in the data's dimension, with a code
// vector for every class of the data.
cbtrain::VectorSet read_start(const FitCommand& command, const cbtrain::VectorSet& data,
                              const cbtrain::Sink& sink) {
    cbtrain::VectorSet start =
        cbtrain::read_vectors(command.init_name, sink, command.settings.threads);
    check_finite(start, command.init_name);
    if (start.dim != data.dim)
        cb_fail(255, "%s: %s holds vectors of dimension %d, %s of dimension %d\n", kProgram,
                command.init_name, start.dim, command.data_name, data.dim);
    std::vector<int> have(start.labels, start.labels + start.count);
    std::sort(have.begin(), have.end());
    for (int i = 0; i < data.count; i++)
        if (!std::binary_search(have.begin(), have.end(), data.labels[i]))
            cb_fail(255, "%s: %s has no code vector of class %d, which %s holds\n", kProgram,
                    command.init_name, data.labels[i], command.data_name);
    return start;
}

// The metric of --init-metric: of the rule being trained, in the data's
// dimension.
cbtrain::Metric read_start_metric(const FitCommand& command, const cbtrain::VectorSet& data) {
    cbtrain::Metric metric = cbtrain::read_metric(command.init_metric_name);
    if (metric.rule != command.settings.algorithm)
        cb_fail(255, "%s: %s holds a metric of rule %s, not of %s\n", kProgram,
                command.init_metric_name, rule_name(metric.rule),
                rule_name(command.settings.algorithm));
    if (metric.dim != data.dim)
        cb_fail(255, "%s: %s holds a metric of dimension %d, %s of dimension %d\n", kProgram,
                command.init_metric_name, metric.dim, command.data_name, data.dim);
    return metric;
}

// The LVQ family stops where a value leaves the float range; its message is
// the library's, which knows no options: cbfit names the one to lower.
cbtrain::Model fit_naming_rates(const cbtrain::VectorView& training,
                                const cbtrain::Settings& settings, cbtrain::Random& random,
                                const cbtrain::Sink& sink, const cbtrain::VectorSet* start,
                                const cbtrain::Metric* start_metric,
                                const cbtrain::FitHooks* hooks) {
    try {
        return cbtrain::fit(training, settings, random, sink, start, start_metric, hooks);
    } catch (const cbtrain::Error& e) {
        std::string text = e.what();
        static const std::string kRate = "the learning rate";
        const std::size_t at = text.find(kRate);
        if (text.find("left the finite range") == std::string::npos || at == std::string::npos)
            throw;
        const bool omega = text.find("Omega") != std::string::npos;
        text.insert(at + kRate.size(), omega ? " (--relevance-rate)" : " (--alpha)");
        throw cbtrain::Error(e.status(), text);
    }
}

// Finite code vectors can still be too far for a distance to be finite: a
// training vector 1e30 or more from every code vector is classified by the
// fallback alone. Such a codebook (a learning rate that made it oscillate
// outwards) is refused as a non-finite one is.
void check_distances(const cbtrain::Model& model, const cbtrain::VectorView& training,
                     const cbtrain::Settings& settings, bool warm) {
    std::vector<float> distance(static_cast<std::size_t>(training.count));
    cbtrain::metric_classify(model.codebook, model.metric, training, nullptr, distance.data(),
                             settings.threads);
    const bool design = settings.algorithm == cbtrain::Algorithm::lbg;
    // The design alone takes no rate; a warm start may have been that far.
    const char* cause =
        design ? (warm ? "the --init codebook is that far from the data"
                       : "the data's magnitude is beyond the float range of distances")
               : (warm ? "the learning rate (--alpha) is too large for the data, or the --init "
                         "codebook too far from it"
                       : "the learning rate (--alpha) is too large for the data");
    for (int i = 0; i < training.count; i++)
        if (!(distance[static_cast<std::size_t>(i)] < Sentinel))
            cb_fail(255, "%s: training vector %d is 1e30 or more from every code vector%s: %s\n",
                    kProgram, i + 1, design ? "" : " after training", cause);
}

int fit_run(int argc, char** argv) {
    FitCommand command;
    fit_comline(argc, argv, command);
    if (command.help || command.version) {
        write_standard_output(kProgram, command.help ? fit_usage() : version_text(kProgram));
        return 0;
    }
    cbtrain::Settings& settings = command.settings;
    if (settings.threads == 0)
        settings.threads = threads_from_environment();
    refuse_file_clashes({command.data_name, command.init_name, command.init_metric_name},
                        {command.code_name, command.metric_name});

    // On a terminal a status line shows how far the run is; it is erased before
    // any message and when the run ends, also on an error.
    ProgressLine progress;
    Report report;
    if (progress_start_terminal(progress, kProgram))
        report.line = &progress;
    ProgressScope erase_at_end(progress);
    cbtrain::Sink sink;
    sink.write = report_write;
    // (Only for a status line: the design takes several classes at once
    // where nobody follows it class by class.)
    if (report.line != nullptr)
        sink.progress = report_progress;
    sink.context = &report;
    report.sink = &sink;
    report.verbose = settings.verbose;
    report.rule = settings.algorithm;
    // The program's rules print their own lines (as cbtrain -v does); the LVQ
    // family's lines are cbfit's, and the design's come one level later.
    const int verbose = settings.verbose;
    if (!program_rule(settings.algorithm))
        settings.verbose = verbose > 0 ? verbose - 1 : 0;

    cbtrain::VectorSet data = cbtrain::read_vectors(command.data_name, sink, settings.threads);
    if (data.count == 0)
        cb_fail(255, "%s: %s holds no vectors\n", kProgram, command.data_name);
    check_finite(data, command.data_name);
    // A group draws its members with replacement: more members than vectors
    // only repeat them, at a cost that grows with the group.
    if (settings.algorithm == cbtrain::Algorithm::group && settings.OptN > data.count)
        cb_fail(1, "%s: --group-size %d is above the %d vectors of %s\n", kProgram, settings.OptN,
                data.count, command.data_name);
    if (settings.algorithm == cbtrain::Algorithm::gmlvq && settings.rank > data.dim)
        cb_fail(1, "%s: --rank %d is above the dimension %d of %s\n", kProgram, settings.rank,
                data.dim, command.data_name);
    cbtrain::VectorSet start;
    if (command.init_name != nullptr)
        start = read_start(command, data, sink);
    cbtrain::Metric start_metric;
    if (command.init_metric_name != nullptr)
        start_metric = read_start_metric(command, data);

    Classes classes;
    add_labels(classes.labels, data);
    const std::size_t data_classes = classes.labels.size();
    if (command.init_name != nullptr)
        add_labels(classes.labels, start);
    report.classes = &classes;
    if (verbose)
        sink_printf(sink, "%d vectors of dimension %d, %zu classes (labels %d to %d)\n", data.count,
                    data.dim, data_classes, classes.labels.front(), classes.labels.back());
    to_classes(data, classes);
    const cbtrain::VectorView training = cbtrain::view(data);

    // Every rule starts from exactly --codes code vectors per class.
    if (command.init_name != nullptr)
        to_classes(start, classes);
    else
        start = cbtrain::design_exact(training, settings, sink);
    cbtrain::Random random = command.seeded ? cbtrain::Random(command.seed) : cbtrain::Random();
    cbtrain::FitHooks hooks;
    if (verbose)
        hooks.epoch = report_epoch;
    hooks.context = &report;
    cbtrain::Model model =
        fit_naming_rates(training, settings, random, sink, &start,
                         command.init_metric_name != nullptr ? &start_metric : nullptr, &hooks);
    // The program's rules keep whatever a learning rate too large for the data
    // makes of the codebook; cbfit writes no NaN or infinity.
    for (int i = 0; i < model.codebook.count; i++)
        for (int k = 0; k < model.codebook.dim; k++)
            if (!std::isfinite(model.codebook.rows[i][k]))
                cb_fail(255,
                        "%s: code vector %d left the finite range in training: the learning "
                        "rate (--alpha) is too large for the data\n",
                        kProgram, i + 1);
    check_distances(model, training, settings, command.init_name != nullptr);
    // The temperature of the class probabilities, so that codebook and metric
    // are the whole model.
    if (command.metric_name != nullptr)
        model.metric.temperature =
            cbtrain::fit_temperature(model.codebook, model.metric, training, settings.threads);
    to_labels(model.codebook, classes);
    if (command.metric_name != nullptr)
        cbtrain::write_model(command.code_name, model.codebook, command.metric_name, model.metric);
    else
        cbtrain::write_codebook(command.code_name, model.codebook);
    return 0;
}

// The library's messages as cbfit's: the message begins with the program's
// name (in place of the library's "ERROR: ").
std::string as_ours(const std::string& text) {
    const std::string prefix = std::string(kProgram) + ": ";
    static const std::string kError = "ERROR: ";
    if (text.compare(0, prefix.size(), prefix) == 0)
        return text;
    if (text.compare(0, kError.size(), kError) == 0)
        return prefix + text.substr(kError.size());
    return prefix + text;
}

}  // namespace

int cbfit_main(int argc, char** argv) {
    try {
        return fit_run(argc, argv);
    } catch (const cbtrain::Error& e) {
        std::fputs(as_ours(e.what()).c_str(), stderr);
        return e.status();
    }
}
