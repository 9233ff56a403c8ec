#pragma once

#include <string>
#include <vector>

namespace casemire {

// The application's base directory: the folder holding `resources/` (an installed layout's data
// folder, the executable's folder, or the source checkout of a development build).
std::string base_directory();

// Absolute path of `relative` below the base directory ("resources/icons/app.ico").
std::string resource_path(const std::string &relative);

// Absolute path of `relative` below the resources directory ("styles/dark.qss").
std::string get_resource_path(const std::string &relative);

// Directory of the running executable (empty when it cannot be found).
std::string executable_directory();

// Directories searched, in order, for run-time loaded libraries (the detector library).
// Prepending an already listed directory does nothing.
void prepend_library_search_dir(const std::string &dir);
std::vector<std::string> library_search_dirs();

} // namespace casemire
