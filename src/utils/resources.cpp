/*
 * Finds the application's data folder by probing places around the executable, and keeps a
 * process-wide list of library directories. The path functions build on the base directory, which
 * is worked out once; the list is separate state behind its own mutex.
 */
#include "utils/resources.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace casemire {
namespace fs = std::filesystem;

namespace {

std::mutex g_dirs_mutex;
std::vector<std::string> &dirs()
{
    static std::vector<std::string> d;
    return d;
}

} // namespace

std::string executable_directory()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

std::string base_directory()
{
    // Runs on the first call only, so folders created or moved later are not noticed.
    static const std::string base = [] {
        std::vector<fs::path> candidates;
        const std::string exe_dir = executable_directory();
        if (!exe_dir.empty()) {
            const fs::path e(exe_dir);
            // Order matters, as the first candidate holding `resources` wins: for /opt/x/bin these
            // are /opt/x/share/vtcasemire, /opt/x/bin, then /opt/x.
            candidates.push_back(e.parent_path() / "share" / "vtcasemire"); // installed
            candidates.push_back(e);                                        // unpacked bundle
            candidates.push_back(e.parent_path());
        }
#ifdef VT_SOURCE_DIR
        candidates.emplace_back(VT_SOURCE_DIR); // development checkout
#endif
        for (const auto &c : candidates) {
            std::error_code ec;
            if (fs::is_directory(c / "resources", ec))
                return fs::weakly_canonical(c, ec).string();
        }
#ifdef VT_SOURCE_DIR
        return std::string(VT_SOURCE_DIR);
#else
        return exe_dir;
#endif
    }();
    return base;
}

std::string resource_path(const std::string &relative)
{
    // `relative` must not start with a slash, because path's operator/ would then drop the base.
    return (fs::path(base_directory()) / relative).string();
}

std::string get_resource_path(const std::string &relative)
{
    return (fs::path(base_directory()) / "resources" / relative).string();
}

void prepend_library_search_dir(const std::string &dir)
{
    std::lock_guard lock(g_dirs_mutex);
    auto &d = dirs();
    // A listed directory keeps its place: adding A, B, then A again leaves B, A.
    if (std::find(d.begin(), d.end(), dir) == d.end())
        d.insert(d.begin(), dir);
}

std::vector<std::string> library_search_dirs()
{
    std::lock_guard lock(g_dirs_mutex);
    return dirs();
}

} // namespace casemire
