// Downloading a 500 MB export from the loopback Nx simulator: the recorder adapter (Digest, a
// streamed write to a .part file, SHA-256 while streaming, fsync and rename) against the curl
// command-line tool fetching the same address to the same folder in the same run. The rate ratio
// (adapter rate / curl rate) has the goal >= 0.9.
//
// Two folders: one in memory (/dev/shm), where the ratio measures the download path itself, and
// the test folder on disk, where the adapter's fsync (the file is on disk before the job reports
// it complete) waits for the disk; there curl is also shown followed by an fsync of its file, the
// same end state. The tools take turns and the medians of the rounds are compared
// (`bench_nx_download [rounds]`, 5 by default), so a change of the machine's load hits both alike.
// Peak resident memory of the adapter's download is measured for a 50 MB and a 500 MB export: it
// must not grow with the file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_http/nx_simulator.h"
#include "support/test_support.h"
#include "vtcore/adapters/nx_nvr.h"
#include "vtcore/http/http_client.h"
#include "vtcore/log.h"

namespace fs = std::filesystem;
using casemire::test::fake_http::NxSimulator;
using namespace vtcore::adapters;

namespace {

constexpr std::uint64_t LARGE = 500'000'000;
constexpr std::uint64_t SMALL = 50'000'000;
const std::string CAMERA = "{b3f0a9e2-1111-4222-8333-444455556666}";
const std::string SMALL_CAMERA = "{b3f0a9e2-1111-4222-8333-444455557777}";
constexpr std::int64_t START_MS = 1'700'000'000'000;
constexpr std::int64_t SECONDS = 2000; // 2,000 s at 2 Mbit/s is 500 MB

std::string random_password()
{
    std::random_device rd;
    return "bench-" + std::to_string(rd()) + std::to_string(rd());
}

struct Env
{
    casemire::test::TempDir dir;
    fs::path memory_dir;
    std::string password = random_password();
    NxSimulator sim{"admin", password};
    fs::path netrc;

    Env()
    {
        vtcore::log::set_level(vtcore::log::Level::Warning);
        std::mt19937 rng(5);
        std::string block(4 << 20, '\0');
        for (auto &c : block)
            c = static_cast<char>(rng());
        auto data = std::make_shared<const std::string>(std::move(block));
        sim.set_media(CAMERA, {data, LARGE});
        sim.set_media(SMALL_CAMERA, {data, SMALL});
        // curl reads the credentials from a file only this user can read, never from its
        // command line.
        netrc = dir / "netrc";
        {
            std::ofstream f(netrc);
            f << "machine 127.0.0.1 login admin password " << password << "\n";
        }
        fs::permissions(netrc, fs::perms::owner_read | fs::perms::owner_write);
        memory_dir =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") / dir.path().filename() : dir.path();
        fs::create_directories(memory_dir);
    }
    ~Env()
    {
        if (memory_dir != dir.path()) {
            std::error_code ec;
            fs::remove_all(memory_dir, ec);
        }
    }

    // Folder 0 is in memory, folder 1 on disk.
    fs::path folder(std::int64_t which) const { return which == 0 ? memory_dir : dir.path(); }

    NVRConnection connection() const
    {
        NVRConnection c;
        c.server_url = sim.base_url();
        c.username = "admin";
        c.password = password;
        return c;
    }

    std::string url(const std::string &camera) const
    {
        return sim.base_url() + "/media/" + vtcore::http::percent_encode(camera) +
               ".mkv?pos=" + std::to_string(START_MS) + "&duration=" + std::to_string(SECONDS);
    }
};

Env &env()
{
    static Env e;
    return e;
}

ExportRequest request_for(const std::string &camera, const fs::path &out)
{
    ExportRequest r;
    r.camera.id = camera;
    r.camera.name = "bench";
    r.start_time = from_epoch_ms(START_MS);
    r.end_time = from_epoch_ms(START_MS + SECONDS * 1000);
    r.output_path = out.string();
    return r;
}

long status_kb(const char *key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

// Resets the peak resident size of this process to its current size.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

using Clock = std::chrono::steady_clock;

// One adapter download into `folder`; milliseconds, or a negative value on failure.
double adapter_download_ms(const fs::path &folder)
{
    auto &e = env();
    const fs::path out = folder / "adapter.mkv";
    NxWitnessNVR nvr(e.connection());
    const auto t0 = Clock::now();
    const auto result = nvr.export_video_detailed(request_for(CAMERA, out), {}, {});
    const auto t1 = Clock::now();
    fs::remove(out);
    if (!result.ok || result.bytes != LARGE) {
        std::fprintf(stderr, "adapter download failed: %s\n", result.error.c_str());
        return -1;
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// One curl download into `folder`, optionally followed by an fsync of its file.
double curl_download_ms(const fs::path &folder, bool sync)
{
    auto &e = env();
    const fs::path out = folder / "curl.mkv";
    const std::string command = "curl -sS --fail --digest --netrc-file " +
                                casemire::test::shell_quote(e.netrc.string()) + " -o " +
                                casemire::test::shell_quote(out.string()) + " " +
                                casemire::test::shell_quote(e.url(CAMERA));
    const auto t0 = Clock::now();
    const bool ok = std::system(command.c_str()) == 0 && fs::file_size(out) == LARGE;
    if (ok && sync) {
        const int fd = ::open(out.c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
    }
    const auto t1 = Clock::now();
    fs::remove(out);
    if (!ok) {
        std::fprintf(stderr, "curl download failed\n");
        return -1;
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Peak resident memory (growth over the resident size before the download) of one adapter
// download of `size` bytes.
long peak_growth_kb(const std::string &camera)
{
    auto &e = env();
    const fs::path out = e.folder(0) / "memory.mkv";
    NxWitnessNVR nvr(e.connection());
    reset_peak();
    const long before = status_kb("VmRSS:");
    const auto result = nvr.export_video_detailed(request_for(camera, out), {}, {});
    const long peak = status_kb("VmHWM:");
    fs::remove(out);
    return result.ok ? peak - before : -1;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    if (argc > 1)
        rounds = std::max(1, std::atoi(argv[1]));
    auto &e = env();
    // The two tools run in turns, so a change of the machine's load hits both alike; medians of
    // the rounds are compared.
    std::vector<double> curl_mem, adapter_mem, curl_disk, adapter_disk, curl_disk_sync;
    for (int round = 0; round < rounds; ++round) {
        curl_mem.push_back(curl_download_ms(e.folder(0), false));
        adapter_mem.push_back(adapter_download_ms(e.folder(0)));
        curl_disk.push_back(curl_download_ms(e.folder(1), false));
        adapter_disk.push_back(adapter_download_ms(e.folder(1)));
        curl_disk_sync.push_back(curl_download_ms(e.folder(1), true));
        std::printf("round %d: memory curl %.0f ms, adapter %.0f ms; disk curl %.0f ms, adapter "
                    "%.0f ms, curl + fsync %.0f ms\n",
                    round + 1, curl_mem.back(), adapter_mem.back(), curl_disk.back(),
                    adapter_disk.back(), curl_disk_sync.back());
    }
    auto rate = [](double ms) { return ms > 0 ? LARGE / 1e6 / (ms / 1000) : 0.0; };
    struct Row
    {
        const char *label;
        double adapter;
        double curl;
    };
    const Row rows[] = {
        {"in memory: adapter vs curl", median(adapter_mem), median(curl_mem)},
        {"on disk: adapter vs curl", median(adapter_disk), median(curl_disk)},
        {"on disk: adapter vs curl + fsync", median(adapter_disk), median(curl_disk_sync)},
    };
    std::printf("\n500 MB export, loopback, median of %d rounds (MB/s; ratio = adapter rate / curl "
                "rate)\n",
                rounds);
    std::printf("%-36s %10s %10s %8s\n", "", "adapter", "curl", "ratio");
    for (const auto &r : rows) {
        if (r.adapter > 0 && r.curl > 0)
            std::printf("%-36s %10.1f %10.1f %8.3f\n", r.label, rate(r.adapter), rate(r.curl),
                        r.curl / r.adapter);
    }
    std::printf("goal: ratio >= 0.9\n");

    const long small = peak_growth_kb(SMALL_CAMERA);
    const long large = peak_growth_kb(CAMERA);
    std::printf("\npeak resident memory growth during one download (must not grow with the "
                "file):\n");
    std::printf("  50 MB export   %6ld KiB\n  500 MB export  %6ld KiB\n", small, large);
    e.sim.server().stop();
    return 0;
}
