// Fuzz target: the vector-file reader (header, record count, conversion, in both
// layouts) on arbitrary bytes, by one thread and by three with every split
// forced. Every result and every error message must equal what the reference
// reader of fuzz_common.h says.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/threads.h"
#include "fuzz_common.h"
#include "store/allo_arr.h"
#include "store/get_data.h"
#include "store/vec_num.h"

namespace {

using fuzz::check;
using fuzz::RefFile;

// Bounds what one input may allocate; beyond it only the header and count are checked.
constexpr long long kMaxElements = 1 << 20;
// Stands in vs.name instead of the real path, so the messages expected from fuzz::header_message
// and fuzz::record_message don't depend on the descriptor number.
const char* const kName = "input.dat";

// One in-memory file serves every input: LLVMFuzzerInitialize creates it, each input overwrites
// it, and each run opens it again through memfd_path.
int memfd = -1;
std::string memfd_path;

std::string show(const std::string& expected, const std::string& got) {
    return "expected: [" + expected + "]\ngot:      [" + got + "]";
}

// Reads the same bytes with the reference and with the program's reader, then compares outcome,
// message and data. A failed check aborts, so the frees at the end are reached only when
// everything agreed.
void run(const std::string& bytes, bool gmm, Workers* team) {
    const RefFile ref = fuzz::ref_read(bytes, gmm);

    VectorStream vs;
    vs.name = kName;
    // Opening the /proc path gives a stream with its own file offset, so each run starts at byte 0
    // whatever the run before it consumed.
    vs.fp = std::fopen(memfd_path.c_str(), "rt");
    check(vs.fp != nullptr, "reopen the input");

    float** matrix = nullptr;
    float** extra = nullptr;
    int* labels = nullptr;
    // A status of -1 means that no Error was caught; d and n keep 0 if the header is refused.
    int status = -1, d = 0, n = 0, maximum = 0;
    bool loaded = false;
    std::string err;
    {
        fuzz::StderrCapture capture;
        try {
            d = read_header(vs);
            n = VectorNum(vs, team);
            // Numbers per record without the label: for d = 3 this is 3, or 3 + 4 = 7 with gmm.
            // The sum is done in long long because d may be as large as INT_MAX.
            const long long columns = static_cast<long long>(d) + (gmm ? d + 1LL : 0);
            if (static_cast<long long>(n) * columns <= kMaxElements) {
                matrix = Array_2D<float>(n, d, "DataMatrix");
                labels = Array_1D<int>(n, "DataClass");
                if (gmm)
                    extra = Array_2D<float>(n, d + 1LL, "Extra");
                maximum = gmm ? load_GMM(vs, matrix, extra, labels, n, d, team)
                              : get_data(vs, matrix, labels, n, d, team);
                loaded = true;
            }
        } catch (const cbtrain::Error& e) {
            status = e.status();
            // Goes into the capture, so err holds the thrown message together with anything the
            // reader wrote to stderr itself.
            std::fputs(e.what(), stderr);
        }
        err = capture.text();
    }
    if (vs.fp != nullptr)
        std::fclose(vs.fp);

    switch (ref.outcome) {
        case RefFile::kBadHeader:
            check(status == 255, "bad header: status 255");
            check(err == fuzz::header_message(kName, ref.error_line), "bad header: message",
                  show(fuzz::header_message(kName, ref.error_line), err));
            break;
        case RefFile::kBadRecord:
            // The count includes malformed record lines, so d and n must be right even though the
            // conversion fails later.
            check(d == ref.d && n == ref.count, "bad record: header and count");
            if (!loaded && status == -1)
                break;  // too large to load
            check(status == 255, "bad record: status 255");
            check(err == fuzz::record_message(kName, ref.error_line, d), "bad record: message",
                  show(fuzz::record_message(kName, ref.error_line, d), err));
            break;
        case RefFile::kOk:
            check(status == -1, "good file: no exit", err);
            check(err.empty(), "good file: no message", err);
            check(d == ref.d, "good file: dimension");
            check(n == ref.count, "good file: count",
                  std::to_string(n) + " vs " + std::to_string(ref.count));
            if (!loaded)
                break;
            // Labels below -1 don't lower the maximum: with no records, or with labels -5 and -3
            // alone, both sides must give -1.
            check(maximum == ref.max_label, "good file: largest label");
            for (int i = 0; i < n; i++) {
                check(labels[i] == ref.labels[i], "good file: label");
                // Comparing bytes tells -0 from 0 and lets a NaN match itself, which == would not.
                // Row i starts at i * d in the flat reference array: for i = 2 and d = 3, at 6.
                check(std::memcmp(matrix[i], &ref.values[static_cast<std::size_t>(i) * d],
                                  sizeof(float) * d) == 0,
                      "good file: components (bit for bit)");
                if (gmm)
                    check(std::memcmp(extra[i], &ref.extra[static_cast<std::size_t>(i) * (d + 1)],
                                      sizeof(float) * (d + 1)) == 0,
                          "good file: further numbers (bit for bit)");
            }
            break;
    }
    Free2d(matrix);
    Free2d(extra);
    Free1d(labels);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memfd = memfd_create("cbtrain-reader-fuzz", 0);
    if (memfd < 0)
        fuzz::fail("memfd_create");
    memfd_path = "/proc/self/fd/" + std::to_string(memfd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Truncating first keeps the tail of a longer previous input from following a shorter new one.
    if (ftruncate(memfd, 0) != 0 ||
        (size > 0 && pwrite(memfd, data, size, 0) != static_cast<ssize_t>(size)))
        fuzz::fail("write the input");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    run(bytes, false, nullptr);
    run(bytes, true, nullptr);
    // Stretches of a few bytes each, cut anywhere a line may start.
    static Workers team(3);
    threads_force_split(true);
    run(bytes, false, &team);
    run(bytes, true, &team);
    threads_force_split(false);
    return 0;
}
