#pragma once

#include <string>

namespace casemire::report {

// A name made only of ASCII letters, digits, '-', '_' and '.', safe as a file name on every
// system an examiner may hand a package to ("Harbour St./No 5" -> "Harbour_St._No_5"); never
// empty, never starting with a dot.
std::string safe_file_name(const std::string &name);

// "2025-03-01T14:05:09.123456Z" -> "20250301T140509Z": a time for file names.
std::string file_time_stamp(const std::string &utc_time);

} // namespace casemire::report
