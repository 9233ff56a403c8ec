#pragma once

// Hostile input for the two readers of files that come from elsewhere and carry evidence: the
// analysis-result reader (Import Analysis Results) and the case-log reader (opening, verifying
// and appending). Each target takes any bytes and checks what must hold whatever they are; a
// failed check aborts, as a crash would. Used by a seeded mutation loop in the test suite
// (fuzz_readers_test.cpp) and, built with clang, by libFuzzer (fuzz_readers_libfuzzer.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace casemire::fuzz {

// The folder the targets work in (created on first use) and the files they keep there.
void set_work_dir(const std::string &dir);

// Bytes as a result file of vtcasemire-analyze, read against one case video; whether they were
// imported.
bool result_reader(const std::uint8_t *data, std::size_t size);
// Bytes as a case log (its head, when `with_head`, the one of the seed log), verified, read and,
// when `append`, appended to; whether the log verified as intact.
bool case_log_reader(const std::uint8_t *data, std::size_t size, bool with_head, bool append);

// Well-formed inputs to start mutating from: results and logs as the application writes them.
std::vector<std::string> result_seeds();
std::vector<std::string> case_log_seeds();

} // namespace casemire::fuzz
