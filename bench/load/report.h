#pragma once
// Turns the phases' JSON documents and strace counts in one results folder into the table, one
// combined JSON document and the data the plot is drawn from.

#include <string>

namespace bench {

/// Reads `dir`'s phase files and writes results.txt, results.json and plot.dat there; prints
/// the table. Throws when a phase file is missing or malformed.
void write_report(const std::string& dir);

}  // namespace bench
