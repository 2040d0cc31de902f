// Fuzz target: the metric-file parser on arbitrary bytes. Every input either
// fails with status 255 and one line naming the file, a line and a column, or
// gives a metric that passes the checks of a metric and whose written text
// reads back to the same bits and is written again the same.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "search/metric.h"
#include "store/metric_file.h"

namespace {

const char* const kName = "input.metric";

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return false;
    return true;
}

bool same(const cbtrain::Metric& a, const cbtrain::Metric& b) {
    return a.rule == b.rule && a.dim == b.dim && a.rank == b.rank &&
           std::memcmp(&a.temperature, &b.temperature, sizeof(double)) == 0 &&
           same_bits(a.lambda, b.lambda) && same_bits(a.omega, b.omega);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    cbtrain::Metric m;
    try {
        m = parse_metric(bytes, kName);
    } catch (const cbtrain::Error& e) {
        const std::string what = e.what();
        const std::string head = std::string("ERROR: ") + kName + ": line ";
        fuzz::check(e.status() == 255, "status 255", what);
        fuzz::check(what.compare(0, head.size(), head) == 0, "names the file and line", what);
        fuzz::check(what.find(", column ") != std::string::npos, "names the column", what);
        fuzz::check(what.find('\n') == what.size() - 1, "one whole line", what);
        return 0;
    }
    try {
        check_metric(m, m.dim);
    } catch (const cbtrain::Error& e) {
        fuzz::fail("a metric read is whole", e.what());
    }
    const std::string text = metric_text(m);
    const cbtrain::Metric back = parse_metric(text, kName);
    fuzz::check(same(m, back), "the written text reads back to the same bits", text);
    fuzz::check(metric_text(back) == text, "written again the same", text);
    return 0;
}
