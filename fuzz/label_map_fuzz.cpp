// Fuzz target: the class-name map reader on arbitrary bytes. Every input either
// fails with status 255 and one whole line naming the file (with a line and a
// column, or saying the map has no classes), or gives a map of increasing
// classes and distinct, nonempty labels without a NUL, whose written text
// reads back to the same map and is written again the same.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_common.h"
#include "store/label_map.h"

namespace {

const char* const kName = "input.map";

LabelMap parse(const std::string& text) {
    return parse_label_map(kName, text.data(), text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    LabelMap map;
    try {
        map = parse(bytes);
    } catch (const cbtrain::Error& e) {
        const std::string what = e.what();
        const std::string head = std::string("ERROR: ") + kName + ": ";
        fuzz::check(e.status() == 255, "status 255", what);
        fuzz::check(what.compare(0, head.size(), head) == 0, "names the file", what);
        fuzz::check(what == head + "no classes in the map\n" ||
                        (what.compare(head.size(), 5, "line ") == 0 &&
                         what.find(", column ") != std::string::npos),
                    "names the line and column", what);
        fuzz::check(what.find('\n') == what.size() - 1, "one whole line", what);
        return 0;
    }
    fuzz::check(!map.classes.empty() && map.classes.size() == map.labels.size(), "classes read");
    std::set<std::string> seen;
    for (std::size_t i = 0; i < map.classes.size(); i++) {
        fuzz::check(i == 0 || map.classes[i - 1] < map.classes[i], "classes increase");
        fuzz::check(!map.labels[i].empty(), "labels are not empty");
        fuzz::check(map.labels[i].find('\0') == std::string::npos, "labels hold no NUL");
        fuzz::check(seen.insert(map.labels[i]).second, "labels are distinct", map.labels[i]);
    }
    const std::string text = label_map_text(map);
    const LabelMap back = parse(text);
    fuzz::check(back.classes == map.classes && back.labels == map.labels,
                "the written text reads back to the same map", text);
    fuzz::check(label_map_text(back) == text, "written again the same", text);
    return 0;
}
