// Reader of the A/52 table files in gen/data: sections "[name] ..." followed by
// whitespace-separated decimal numbers, '#' to the end of a line a comment.
// The table generator and the tests that check the driver's tables use it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kt540gen {

using TableSections = std::map<std::string, std::vector<double>>;

// All sections of one file in file order of their values; false (with a
// message in *error) when the file cannot be read or a value is not a number.
bool ReadTableSections(const std::string& path, TableSections* sections, std::string* error);

// The C++ source of the driver's A/52 tables, built from the two files'
// sections (bit allocation, extras).
bool WriteAc3TablesSource(const TableSections& bitAllocation, const TableSections& extras, std::string* source,
                          std::string* error);

}  // namespace kt540gen
