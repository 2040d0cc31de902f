// What the cbfit tests share: the binary, parameter names, iris relabelled.
#ifndef CBTRAIN_TESTS_CBFIT_SUPPORT_H
#define CBTRAIN_TESTS_CBFIT_SUPPORT_H

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support.h"

inline const std::string kCbfit = CBFIT_BINARY;

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& c) {
    return c.param.name;
}

// A vector file (or codebook) with its labels replaced through relabel.
inline std::string relabelled(const std::string& text, const std::map<int, int>& relabel) {
    std::istringstream in(text);
    std::string line, out;
    std::getline(in, line);
    out = line + "\n";
    while (std::getline(in, line)) {
        const std::size_t cut = line.find_last_of(' ');
        const int label = std::stoi(line.substr(cut + 1));
        out += line.substr(0, cut + 1) + std::to_string(relabel.at(label)) + "\n";
    }
    return out;
}

inline std::string iris() {
    return read_file(source_path("examples/iris.dat"));
}

#endif
