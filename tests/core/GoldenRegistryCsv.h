// Reading the golden registry table (golden_registry.csv, test data kept in
// the repository): a header line, then one row of 19 cells per COS
// value.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace goldencsv {

constexpr size_t kRegistryCells = 19;

// The cells of one line; a trailing comma ends with an empty cell.
inline std::vector<std::string> splitCsv(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    std::istringstream s(line);
    while (std::getline(s, cell, ',')) out.push_back(cell);
    if (!line.empty() && line.back() == ',') out.push_back("");
    return out;
}

// The data rows of the table at `path` as cells; rows of another width are
// left out. Empty when the file cannot be read.
inline std::vector<std::vector<std::string>> registryRows(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> c = splitCsv(line);
        if (c.size() == kRegistryCells) rows.push_back(std::move(c));
    }
    return rows;
}

}  // namespace goldencsv
