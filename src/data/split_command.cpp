#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/commands.h"
#include "data/data_files.h"
#include "store/file_clash.h"

namespace cbdata {
namespace {

// splitmix64: a small generator of fixed arithmetic, so a seed gives the same
// split on every machine and with every library.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n), n >= 1, without the bias of a plain remainder.
    std::uint64_t below(std::uint64_t n) {
        const std::uint64_t threshold = (0 - n) % n;
        std::uint64_t r;
        do
            r = next();
        while (r < threshold);
        return r % n;
    }
};

// Every class's vectors (in file order) shuffled by one generator, the classes in
// increasing label order. position[i] is vector i's place in its class's shuffle;
// returns each vector's class index.
std::vector<int> stratify(const DatFile& f, std::uint64_t seed, std::vector<int>& position,
                          std::vector<int>& class_size) {
    std::vector<int> labels(f.labels, f.labels + f.count);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    std::vector<std::vector<int>> members(labels.size());
    std::vector<int> cls(static_cast<std::size_t>(f.count));
    for (int i = 0; i < f.count; i++) {
        cls[i] = static_cast<int>(std::lower_bound(labels.begin(), labels.end(), f.labels[i]) -
                                  labels.begin());
        members[cls[i]].push_back(i);
    }
    SplitMix rng{seed};
    position.assign(static_cast<std::size_t>(f.count), 0);
    class_size.clear();
    for (auto& m : members) {
        for (std::size_t j = m.size(); j > 1; j--)
            std::swap(m[j - 1], m[rng.below(j)]);
        for (std::size_t j = 0; j < m.size(); j++)
            position[m[j]] = static_cast<int>(j);
        class_size.push_back(static_cast<int>(m.size()));
    }
    return cls;
}

void write_subset(Writer& w, const DatFile& f, const std::vector<std::string>& text,
                  const std::vector<char>& keep, char which) {
    append_header(w.buffer(), f.dim);
    for (int i = 0; i < f.count; i++) {
        if (keep[i] != which)
            continue;
        w.buffer() += text[i];
        w.flush_if_full();
    }
    w.finish();
}

// Up to this many folds are written as one set: every file in full before any
// replaces its target, so a failure or a kill leaves no mix of new and old
// files of one split (a test file of another seed beside a new training file).
// Beyond, fold after fold (each fold's two files as a set).
constexpr long long kFoldsTogether = 15;

// The training and test files of folds [k0, k1) (k0 = 0, k1 = 1 and no fold
// number without folds); part(k) marks fold k's vectors 't', the others 'r'.
template <typename Part>
void write_folds(const std::string& prefix, bool numbered, long long k0, long long k1,
                 const DatFile& f, const std::vector<std::string>& text, Part&& part) {
    std::vector<std::unique_ptr<Writer>> out;
    for (long long k = k0; k < k1; k++) {
        const std::string base = numbered ? prefix + "-" + std::to_string(k + 1) : prefix;
        out.push_back(std::make_unique<Writer>((base + "-train.dat").c_str()));
        out.push_back(std::make_unique<Writer>((base + "-test.dat").c_str()));
    }
    for (long long k = k0; k < k1; k++) {
        const std::vector<char>& keep = part(k);
        write_subset(*out[static_cast<std::size_t>(2 * (k - k0))], f, text, keep, 'r');
        write_subset(*out[static_cast<std::size_t>(2 * (k - k0) + 1)], f, text, keep, 't');
    }
    for (const auto& w : out)
        w->close();
}

}  // namespace

int run_split(const SplitOptions& opt, const char* in, const char* prefix_text) {
    const double fraction = opt.fraction;
    const long long folds = opt.folds;
    const std::string prefix = prefix_text;
    const int threads = worker_threads();
    DatFile f(in, false, threads);
    if (folds > f.count)
        cb_fail(255, "ERROR: %s: %d vectors cannot make %lld folds\n", in, f.count, folds);
    std::vector<std::string> names;
    for (long long k = 0; k < (folds == 0 ? 1 : folds); k++) {
        const std::string base = folds == 0 ? prefix : prefix + "-" + std::to_string(k + 1);
        names.push_back(base + "-train.dat");
        names.push_back(base + "-test.dat");
    }
    std::vector<const char*> outputs;
    for (const std::string& name : names)
        outputs.push_back(name.c_str());
    refuse_file_clashes({in}, outputs);
    std::vector<int> position, class_size;
    const std::vector<int> cls = stratify(f, opt.seed, position, class_size);
    std::vector<std::string> text(static_cast<std::size_t>(f.count));
    for (int i = 0; i < f.count; i++)
        append_record(text[i], f.rows[i], f.dim, f.labels[i]);
    if (folds == 0) {
        // A class of n vectors gives round(n * fraction) of them to the test file.
        std::vector<char> part(static_cast<std::size_t>(f.count));
        long long tests = 0;
        for (int i = 0; i < f.count; i++) {
            const long long n_test =
                static_cast<long long>(std::floor(class_size[cls[i]] * fraction + 0.5));
            part[i] = position[i] < n_test ? 't' : 'r';
            tests += part[i] == 't';
        }
        if (tests == 0 || tests == f.count)
            cb_fail(255, "ERROR: %s: %d vectors: -t %g leaves the %s file empty\n", in, f.count,
                    fraction, tests == 0 ? "test" : "training");
        write_folds(prefix, false, 0, 1, f, text,
                    [&](long long) -> const std::vector<char>& { return part; });
        return 0;
    }
    // Position j of a class goes to fold (j + offset) mod k, the offset running on
    // over the classes so that the folds differ in size by one at most.
    std::vector<int> fold(static_cast<std::size_t>(f.count));
    std::vector<long long> offset(class_size.size(), 0);
    for (std::size_t c = 1; c < class_size.size(); c++)
        offset[c] = (offset[c - 1] + class_size[c - 1]) % folds;
    for (int i = 0; i < f.count; i++)
        fold[i] = static_cast<int>((position[i] + offset[cls[i]]) % folds);
    std::vector<char> part(static_cast<std::size_t>(f.count));
    auto fold_part = [&](long long k) -> const std::vector<char>& {
        for (int i = 0; i < f.count; i++)
            part[i] = fold[i] == k ? 't' : 'r';
        return part;
    };
    const long long together = folds <= kFoldsTogether ? folds : 1;
    for (long long k = 0; k < folds; k += together)
        write_folds(prefix, true, k, k + together, f, text, fold_part);
    return 0;
}

}  // namespace cbdata
