// Class-name maps (the files cbdata csv -m writes) for cbtrain's Python layer:
// the library's strict reader, and a writer that replaces the file only once
// every byte is written. Labels cross as bytes; the Python layer decodes them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/file_clash.h"
#include "store/label_map.h"
#include "store/out_file.h"

namespace py = pybind11;

namespace {

std::string checked_name(const py::bytes& path) {
    // The conversion from bytes keeps embedded NULs, so the search can find them; c_str() would
    // later cut the name off at the first one.
    std::string name = path;
    if (name.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte in the file name");
    return name;
}

// The pointers borrow the strings' own memory: names must outlive the result and stay unchanged
// while it is in use.
std::vector<const char*> names_of(const std::vector<std::string>& names) {
    std::vector<const char*> out;
    for (const std::string& n : names)
        out.push_back(n.c_str());
    return out;
}

}  // namespace

void bind_label_maps(py::module_& m) {
    m.def(
        "read_label_map",
        [](const py::bytes& path) {
            const std::string name = checked_name(path);
            // Filled without the GIL and read after it is back, since the array and list below are
            // Python objects.
            LabelMap map;
            {
                py::gil_scoped_release release;
                map = read_label_map(name.c_str(), 1);
            }
            py::array_t<std::int32_t> classes(static_cast<py::ssize_t>(map.classes.size()));
            for (std::size_t i = 0; i < map.classes.size(); i++)
                classes.mutable_data()[i] = map.classes[i];
            py::list labels;
            // Entry i of the list belongs to entry i of classes. The bytes go over undecoded, so a
            // label that is not valid UTF-8 still gets through.
            for (const std::string& label : map.labels)
                labels.append(py::bytes(label));
            return py::make_tuple(classes, labels);
        },
        "Reads a class-name map strictly: (classes int32, labels as bytes).", py::arg("path"));

    m.def(
        "write_label_map",
        [](const py::bytes& path, const std::vector<int>& classes,
           const std::vector<std::string>& labels) {
            const std::string name = checked_name(path);
            // The two lists are paired by position, so unequal lengths would leave a class without
            // a name or a name without a class.
            if (classes.size() != labels.size())
                throw py::value_error("one label per class is needed");
            LabelMap map;
            map.classes = classes;
            map.labels = labels;
            // By now the arguments are plain C++ values, so formatting, checking and writing can
            // all run without the GIL.
            py::gil_scoped_release release;
            const std::string text = label_map_text(map);
            // What is written must read back as it is: the reader's checks first.
            parse_label_map(name.c_str(), text.data(), text.data() + text.size(), 1);
            // Reached only when the parse above did not throw, so a rejected map leaves the output
            // file unopened.
            OutFile out;
            out_open_checked(out, name.c_str());
            out_write(out, text.data(), text.size());
            out_close_checked(out, name.c_str());
        },
        "Writes a class-name map, replacing path only once every write succeeded.", py::arg("path"),
        py::arg("classes"), py::arg("labels"));

    m.def(
        "refuse_file_clashes",
        [](const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
            // The two pointer tables are temporaries that live until the call ends, and the
            // strings behind them belong to the arguments.
            refuse_file_clashes(names_of(inputs), names_of(outputs));
        },
        "Raises ValueError naming both files when an output is an input or another output.",
        py::arg("inputs"), py::arg("outputs"));
}
