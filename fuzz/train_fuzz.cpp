// Fuzz target: a whole run of the program on a small fuzzed training file.
// The first input byte picks the options: bits 0-2 the codes per class (1 to 8),
// bits 3-4 the mode (-g, -g -v -v, windowed LVQ for one epoch, group LVQ for one
// epoch), bit 5 -q with the training file as the code file; the rest is the
// training file. Checks: the exit status and messages the file calls for,
// a codebook of the expected shape that reads back, the old code file untouched
// on every failure, and no temporary file left behind.
// Failed runs return to the harness like successful ones; the leak checker
// sees whatever either left behind.
#include <dirent.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/cbtrain.h"
#include "fuzz_common.h"

namespace {

using fuzz::check;
using fuzz::RefFile;

constexpr long long kMaxElements = 1 << 14;  // training vectors x dimension
constexpr int kMaxClasses = 64;
const char* const kOldCode = "1\n0.500000 1\n";

std::string dir, train_path, code_path;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& bytes) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size())
        fuzz::fail("write a file", path);
    std::fclose(fp);
}

std::vector<std::string> dir_entries() {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        fuzz::fail("opendir", dir);
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The settings and the generator belong to each run; only getopt keeps state.
void reset_getopt() {
    optind = 0;  // full re-initialisation
}

int largest_power_of_two_upto(int n) {
    int r = 1;
    while (r * 2 <= n)
        r *= 2;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/cbtrain-train-fuzz.XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
        fuzz::fail("mkdtemp");
    dir = templ;
    train_path = dir + "/train.dat";
    code_path = dir + "/code.dat";
    std::atexit([] {
        unlink(train_path.c_str());
        unlink(code_path.c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const int code_count = 1 + (data[0] & 7);
    const int mode = (data[0] >> 3) & 3;
    const bool retrain = (data[0] >> 5) & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const RefFile ref = fuzz::ref_read(bytes, false);
    // Bounded sizes: the training vectors and OneBook (codes x dimension).
    if (ref.outcome != RefFile::kBadHeader &&
        (static_cast<long long>(ref.count) + code_count) * ref.d > kMaxElements)
        return 0;
    if (ref.outcome == RefFile::kOk && ref.max_label > kMaxClasses)
        return 0;

    put(train_path, bytes);
    const std::string old_code = retrain ? bytes : kOldCode;
    put(code_path, old_code);

    std::vector<std::string> args = {"cbtrain", "-c", std::to_string(code_count)};
    if (retrain)
        args.push_back("-q");
    switch (mode) {
        case 0:
            args.push_back("-g");
            break;
        case 1:
            args.insert(args.end(), {"-g", "-v", "-v"});
            break;
        case 2:
            args.insert(args.end(), {"-l", "1"});
            break;
        case 3:
            args.insert(args.end(), {"-N", "-n", "2", "-l", "1"});
            break;
    }
    args.push_back(train_path);
    args.push_back(code_path);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    reset_getopt();
    int status = -1;
    std::string err;
    {
        fuzz::StderrCapture capture;
        status = cbtrain_main(static_cast<int>(args.size()), argv.data());
        err = capture.text();
    }

    const std::vector<std::string> expected_entries = {"code.dat", "train.dat"};
    check(dir_entries() == expected_entries, "no temporary file left behind");
    const std::string code = slurp(code_path);
    if (status != 0)
        check(code == old_code, "a failed run leaves the code file as it was", code);

    const bool lbg_only = mode <= 1;
    switch (ref.outcome) {
        case RefFile::kBadHeader:
            check(status == 255, "bad header: status 255", err);
            check(err == fuzz::header_message(train_path.c_str(), ref.error_line),
                  "bad header: message", err);
            return 0;
        case RefFile::kBadRecord:
            check(status == 255, "bad record: status 255", err);
            check(err == fuzz::record_message(train_path.c_str(), ref.error_line, ref.d),
                  "bad record: message", err);
            return 0;
        case RefFile::kOk:
            break;
    }

    const std::string loaded =
        std::to_string(ref.count) + " vector loaded, " + std::to_string(ref.max_label) + " class\n";
    const int code_num = retrain ? ref.count : ref.max_label * code_count;
    if (!retrain && ref.max_label < 0) {
        // No class: -codes code vectors.
        std::string expected = mode == 1 ? loaded : "";
        expected += "Alloc2d error!\nArray_2D Error : CodeBook\n";
        check(status == 1 && err == expected, "no class: CodeBook allocation fails", err);
        return 0;
    }
    if (code_num == 0 && !lbg_only) {
        check(status == 255 && err == "ERROR: no code vectors to train\n",
              "no code vectors to train", err);
        return 0;
    }
    check(status == 0, "good training file: status 0", err);
    if (mode == 0)
        check(err.empty(), "no message without -v", err);
    if (mode == 1)
        check(err.compare(0, loaded.size(), loaded) == 0, "-v: the load line first", err);
    if (mode == 3) {
        const std::string warning = "No more same class vectors found!\n";
        for (std::size_t at = 0; at < err.size(); at += warning.size())
            check(err.compare(at, warning.size(), warning) == 0, "group LVQ: only warnings", err);
    }

    if (retrain && lbg_only) {
        // Read and written back unchanged, in the writer's layout.
        std::string expected = std::to_string(ref.d) + "\n";
        char buf[64];
        for (int r = 0; r < ref.count; r++) {
            for (int k = 0; k < ref.d; k++) {
                std::snprintf(
                    buf, sizeof buf, "%f ",
                    static_cast<double>(ref.values[static_cast<std::size_t>(r) * ref.d + k]));
                expected += buf;
            }
            expected += std::to_string(ref.labels[r]) + "\n";
        }
        check(code == expected, "-q -g writes the codebook back as read", code);
        return 0;
    }

    // The codebook: with -q the records' labels in file order; otherwise classes
    // 1 .. max in order, code_count rows each, and with -g the rows beyond the
    // reached power of two stay zero.
    const RefFile book = fuzz::ref_read(code, false);
    check(book.outcome == RefFile::kOk, "the codebook reads back", code);
    check(book.d == ref.d, "codebook dimension");
    check(book.count == code_num, "codebook size", code);
    const int reached = largest_power_of_two_upto(code_count);
    for (int r = 0; r < code_num; r++) {
        const int label = retrain ? ref.labels[r] : r / code_count + 1;
        check(book.labels[r] == label, "codebook labels", code);
        if (!retrain && lbg_only && r % code_count >= reached)
            for (int k = 0; k < ref.d; k++)
                check(book.values[static_cast<std::size_t>(r) * ref.d + k] == 0.0f,
                      "rows beyond the reached count stay zero", code);
    }
    if (code_num == 0)
        check(code == std::to_string(ref.d) + "\n", "an empty codebook is its header alone", code);
    return 0;
}
