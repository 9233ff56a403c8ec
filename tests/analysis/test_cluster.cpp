// The README's Slurm recipe, run as written on a one-node cluster that this test starts on
// localhost (munged, slurmctld and slurmd with a configuration, a munge key and ports of their
// own in a scratch folder) and stops again, whatever the outcome. Every result of the job array
// is imported into a case, and the events must be those of the same analysis run here directly.
//
// The daemons run as root (slurmd starts each job as the user who submitted it), so the test runs
// as root; when the scheduler cannot start it fails and says why.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/analysis_import.h"
#include "core/json_format.h"
#include "core/project.h"
#include "support/synthetic_scene.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace casemire;
using namespace casemire::test;
using Clock = std::chrono::steady_clock;

// Waits on `done` (looked at every 100 ms) for at most `limit`; true when it came true.
template<class Done>
bool wait_until(Done done, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string tail(const fs::path &file, std::size_t chars = 3000)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return "(no " + file.filename().string() + ")";
    const std::string text = read_file(file);
    return text.size() <= chars ? text : "..." + text.substr(text.size() - chars);
}

// A daemon started in the foreground with its output in a log file. It dies with this process
// (a crashed test leaves nothing running) and is stopped with SIGTERM, then SIGKILL, when the
// object goes.
class Daemon
{
public:
    Daemon(std::string name, const std::vector<std::string> &argv, const fs::path &log)
        : name_(std::move(name))
        , log_(log)
    {
        // Everything the child needs is made before the fork: between fork and exec it only
        // calls what is safe in a copy of a threaded process.
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        if (out >= 0)
            ::close(out);
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // False once the process has ended (its status is kept for the message).
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ended_ = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                       : "ended by signal " + std::to_string(WTERMSIG(status));
        }
        return pid_ > 0;
    }

    std::string why_not_running() const
    {
        return name_ + " " + ended_ + "; its log:\n" + tail(log_);
    }

    void stop()
    {
        if (!running())
            return;
        ::kill(pid_, SIGTERM);
        if (!wait_until([&] { return !running(); }, std::chrono::seconds(30))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string name_;
    fs::path log_;
    pid_t pid_ = -1;
    std::string ended_ = "did not start";
};

// A TCP port on 127.0.0.1 that nothing listens on now (the kernel's pick).
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

std::optional<std::string> missing_program(const std::vector<std::string> &programs)
{
    for (const auto &p : programs)
        if (run_command("command -v " + p + " > /dev/null 2>&1") != 0)
            return p;
    return std::nullopt;
}

// A folder of its own under the system's temporary folder, readable by all: munged accepts a
// socket only in a folder every user can reach, all the way up.
class PublicScratch
{
public:
    PublicScratch()
    {
        std::string pattern = (fs::temp_directory_path() / "vtcasemire-cluster-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
        std::error_code ec;
        fs::permissions(path_,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        ec);
    }
    ~PublicScratch()
    {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// One Slurm node on localhost with its controller and a munge daemon, all in `root`.
class OneNodeCluster
{
public:
    explicit OneNodeCluster(const fs::path &root)
        : root_(root)
    {
    }

    // Starts the three daemons and waits for the node to take jobs; the reason when it cannot.
    std::optional<std::string> start()
    {
        for (const char *dir : {"munge", "socket", "state", "spool"})
            fs::create_directories(root_ / dir);
        fs::permissions(root_ / "munge", fs::perms::owner_all);
        // A key of its own: the test's daemons trust no one else's credentials.
        {
            std::random_device rd;
            std::ofstream key(root_ / "munge" / "munge.key", std::ios::binary);
            for (int i = 0; i < 1024; ++i)
                key.put(static_cast<char>(rd() & 0xff));
        }
        fs::permissions(root_ / "munge" / "munge.key", fs::perms::owner_read);
        const fs::path socket = root_ / "socket" / "munge.socket";
        munged_.emplace(
            "munged",
            std::vector<std::string>{"munged", "--foreground", "--socket=" + socket.string(),
                                     "--key-file=" + (root_ / "munge" / "munge.key").string(),
                                     "--pid-file=" + (root_ / "munge" / "munged.pid").string(),
                                     "--log-file=" + (root_ / "munge" / "munged.log").string(),
                                     "--seed-file=" + (root_ / "munge" / "munged.seed").string()},
            root_ / "munged.out");
        if (!wait_until([&] { return fs::exists(socket) || !munged_->running(); },
                        std::chrono::seconds(60)))
            return "munged made no socket within a minute; its log:\n" +
                   tail(root_ / "munge" / "munged.log");
        if (!munged_->running())
            return munged_->why_not_running() + "\n" + tail(root_ / "munge" / "munged.log");

        const int ctld_port = free_port();
        const int node_port = free_port();
        if (ctld_port <= 0 || node_port <= 0 || ctld_port == node_port)
            return "no free ports on 127.0.0.1 for the scheduler";
        // Two processors at least: the recipe asks two per task.
        const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
        const fs::path conf = root_ / "slurm.conf";
        std::ofstream(conf) << "ClusterName=casemire-test\n"
                            << "SlurmctldHost=localhost(127.0.0.1)\n"
                            << "SlurmctldPort=" << ctld_port << "\n"
                            << "SlurmdPort=" << node_port << "\n"
                            << "AuthType=auth/munge\nCredType=cred/munge\n"
                            << "AuthInfo=socket=" << socket.string() << "\n"
                            << "SlurmUser=root\nSlurmdUser=root\n"
                            << "StateSaveLocation=" << (root_ / "state").string() << "\n"
                            << "SlurmdSpoolDir=" << (root_ / "spool").string() << "\n"
                            << "SlurmctldPidFile=" << (root_ / "slurmctld.pid").string() << "\n"
                            << "SlurmdPidFile=" << (root_ / "slurmd.pid").string() << "\n"
                            << "SlurmctldLogFile=" << (root_ / "slurmctld.log").string() << "\n"
                            << "SlurmdLogFile=" << (root_ / "slurmd.log").string()
                            << "\n"
                            // As root on these machines: no cgroups to track or bind tasks with.
                            << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                            << "JobAcctGatherType=jobacct_gather/none\n"
                            << "AccountingStorageType=accounting_storage/none\n"
                            << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
                            << "MpiDefault=none\nSwitchType=switch/none\nMailProg=/bin/true\n"
                            << "ReturnToService=2\nSlurmdParameters=config_overrides\n"
                            << "NodeName=localhost NodeAddr=127.0.0.1 CPUs=" << cpus
                            << " RealMemory=4096 State=UNKNOWN\n"
                            << "PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE "
                               "State=UP\n";
        conf_ = conf;
        ::setenv("SLURM_CONF", conf.c_str(), 1);

        slurmctld_.emplace("slurmctld",
                           std::vector<std::string>{"slurmctld", "-D", "-i", "-f", conf.string()},
                           root_ / "slurmctld.out");
        slurmd_.emplace(
            "slurmd",
            std::vector<std::string>{"slurmd", "-D", "-N", "localhost", "-f", conf.string()},
            root_ / "slurmd.out");
        std::string state;
        const bool idle = wait_until(
            [&] {
                if (!slurmctld_->running() || !slurmd_->running())
                    return true;
                run_command("sinfo -h -n localhost -o %T 2>/dev/null", &state);
                return state.rfind("idle", 0) == 0;
            },
            std::chrono::seconds(120));
        if (!slurmctld_->running())
            return slurmctld_->why_not_running() + "\n" + tail(root_ / "slurmctld.log");
        if (!slurmd_->running())
            return slurmd_->why_not_running() + "\n" + tail(root_ / "slurmd.log");
        if (!idle)
            return "the node did not become idle within two minutes (state '" + state +
                   "'); the controller's log:\n" + tail(root_ / "slurmctld.log") +
                   "\nthe node's log:\n" + tail(root_ / "slurmd.log");
        return std::nullopt;
    }

    // The controller's and the node's logs, for a failure message.
    std::string logs() const
    {
        return "slurmctld:\n" + tail(root_ / "slurmctld.log") + "\nslurmd:\n" +
               tail(root_ / "slurmd.log");
    }

    ~OneNodeCluster()
    {
        // The node first, so that the controller sees no node vanish mid-job.
        if (slurmd_)
            slurmd_->stop();
        if (slurmctld_)
            slurmctld_->stop();
        if (munged_)
            munged_->stop();
        ::unsetenv("SLURM_CONF");
    }

private:
    fs::path root_;
    fs::path conf_;
    std::optional<Daemon> munged_;
    std::optional<Daemon> slurmctld_;
    std::optional<Daemon> slurmd_;
};

// The README's Slurm recipe: the commands that submit the array and the batch script, the
// indented blocks after the sentence that introduces them, up to the prose after the script.
struct Recipe
{
    std::string submit;
    std::string script;
};

std::optional<Recipe> readme_recipe()
{
    std::ifstream in(source_dir() / "README.md");
    std::string line;
    bool inside = false;
    Recipe r;
    std::string *block = &r.submit;
    while (std::getline(in, line)) {
        if (!inside) {
            inside = line.find("Slurm, a job array") != std::string::npos;
            continue;
        }
        if (line.rfind("    ", 0) != 0) {
            // The prose after the script ends the recipe.
            if (!r.script.empty() && !line.empty())
                break;
            continue;
        }
        const std::string code = line.substr(4);
        if (code.rfind("#!", 0) == 0)
            block = &r.script;
        *block += code + "\n";
    }
    if (r.submit.empty() || r.script.empty())
        return std::nullopt;
    return r;
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What of an event must agree between two runs of the same analysis.
using EventKey = std::tuple<std::int64_t, std::string, std::vector<std::string>>;

EventKey event_key(const Event &e)
{
    std::vector<std::string> classes;
    if (e.metadata.contains("items"))
        for (const auto &item : e.metadata["items"])
            classes.push_back(item.value("class_name", ""));
    return {e.frame, e.type, classes};
}

TEST(SlurmCluster, ReadmeJobArrayRunsAndItsResultsImportIntoACase)
{
    ASSERT_EQ(::geteuid(), 0u)
        << "the one-node Slurm cluster runs slurmd, which starts jobs as their users, so this "
           "test runs as root";
    const auto missing =
        missing_program({"munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "sinfo"});
    ASSERT_FALSE(missing) << *missing
                          << " is not installed (scripts/setup.sh installs slurm-wlm and munge)";
    const fs::path media = media_dir();
    ASSERT_FALSE(media.empty()) << "vtest.avi is missing (the shared media fixture fetches it)";
    ASSERT_FALSE(detector_model_dir().empty())
        << "the object detector's network is missing (scripts/setup.sh fetches it); the "
           "recipe runs it";
    const auto recipe = readme_recipe();
    ASSERT_TRUE(recipe) << "no Slurm recipe found in README.md";

    // The job folder: the evidence, the settings the recipe names, the list and the script.
    TempDir work;
    const fs::path evidence = work / "evidence";
    fs::create_directories(evidence);
    const std::vector<int> starts = {0, 20, 50};
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const fs::path clip = evidence / ("camera-" + std::to_string(i + 1) + ".mp4");
        const std::string cmd =
            "ffmpeg -hide_banner -nostdin -loglevel error -y -ss " + std::to_string(starts[i]) +
            " -t 4 -i " + shell_quote((media / "vtest.avi").string()) +
            " -an -c:v libx264 -preset veryfast -threads 1 -pix_fmt yuv420p -fflags +bitexact " +
            shell_quote(clip.string());
        ASSERT_EQ(run_command(cmd), 0) << cmd;
    }
    const fs::path job = work / "job";
    fs::create_directories(job);
    write_file(job / "analytics.json",
               Json{{"motion", {{"enabled", true}, {"threshold", 400}}},
                    {"rfdetr",
                     {{"enabled", true},
                      {"threshold", 40},
                      {"properties", {{"classes", {"person"}}, {"sample_fps", 1}}}}}}
                   .dump());
    write_file(job / "areas.json", Json::array({{{"name", "Whole picture"},
                                                 {"points", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}}})
                                       .dump());
    std::string submit = recipe->submit;
    replace_all(submit, "/evidence/case-0420", evidence.string());
    write_file(job / "analyze.sbatch", recipe->script);

    PublicScratch scratch;
    ASSERT_FALSE(scratch.path().empty())
        << "cannot make a folder under " << fs::temp_directory_path();
    OneNodeCluster cluster(scratch.path());
    const auto failure = cluster.start();
    ASSERT_FALSE(failure) << "the one-node Slurm cluster did not start: " << *failure;

    // The recipe as written, with the analyzer on the path as an installation puts it.
    const std::string path = fs::path(VT_ANALYZE_CLI).parent_path().string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "");
    ScopedEnv with_path("PATH", path.c_str());
    std::string submitted;
    ASSERT_EQ(run_command("cd " + shell_quote(job.string()) + " && set -e && " + submit + " 2>&1",
                          &submitted),
              0)
        << submitted;
    const auto at = submitted.find("Submitted batch job ");
    ASSERT_NE(at, std::string::npos) << submitted;
    const std::string array_id = std::to_string(std::stoll(submitted.substr(at + 20)));

    std::string queued;
    const bool finished = wait_until(
        [&] {
            return run_command("squeue -h -j " + array_id + " -o %i 2>&1", &queued) == 0 &&
                   queued.empty();
        },
        std::chrono::seconds(600));
    ASSERT_TRUE(finished) << "the array did not finish within ten minutes; still queued:\n"
                          << queued << cluster.logs();

    // Every task completed with status 0.
    std::string jobs;
    run_command("scontrol -o show job " + array_id + " 2>&1", &jobs);
    std::istringstream job_lines(jobs);
    int tasks = 0;
    for (std::string line; std::getline(job_lines, line);) {
        ++tasks;
        EXPECT_TRUE(line.find("JobState=COMPLETED") != std::string::npos &&
                    line.find("ExitCode=0:0") != std::string::npos)
            << line;
    }
    EXPECT_EQ(tasks, static_cast<int>(starts.size())) << jobs;
    if (::testing::Test::HasFailure()) {
        std::string logs;
        run_command("tail -n 20 " + shell_quote((job / "logs").string()) + "/* 2>&1", &logs);
        FAIL() << "task logs:\n" << logs << cluster.logs();
    }

    // Import every result into a case, as File > Import Analysis Results does.
    const fs::path case_file = work / "case" / "case.vtvproj";
    fs::create_directories(case_file.parent_path());
    Project project;
    project.file_path = case_file.string();
    std::vector<ImportCandidate> candidates;
    std::map<std::string, fs::path> clip_of_video;
    for (const auto &entry : fs::directory_iterator(evidence)) {
        auto video = std::make_shared<VideoFile>();
        video->path = entry.path().string();
        video->name = entry.path().filename().string();
        project.add_video(video);
        candidates.push_back({video->id, video->path, std::nullopt});
        clip_of_video[video->id] = entry.path();
    }
    for (const auto &[id, clip] : clip_of_video) {
        const fs::path result = job / "results" / (clip.stem().string() + ".json");
        AnalysisImportRead read =
            read_analysis_result(result.string(), candidates, *project.thumbnails_dir());
        ASSERT_TRUE(read.import) << result << ": " << read.error;
        EXPECT_EQ(read.import->video_id, id) << result;
        store_analysis_import(project, *read.import);
    }
    ASSERT_TRUE(project.save());
    const auto reopened = Project::load(case_file.string());
    ASSERT_TRUE(reopened);

    // The same analysis run here, video by video, finds the same events.
    int people = 0;
    for (const auto &[id, clip] : clip_of_video) {
        std::string local;
        ASSERT_EQ(run_command(shell_quote(VT_ANALYZE_CLI) + " " + shell_quote(clip.string()) +
                                  " --analytics motion,rfdetr --config " +
                                  shell_quote((job / "analytics.json").string()) + " --aoi " +
                                  shell_quote((job / "areas.json").string()) + " 2>/dev/null",
                              &local),
                  0)
            << clip;
        const Json local_result = Json::parse(local);
        std::vector<EventKey> expected;
        for (const auto &e : local_result["events"])
            expected.push_back(event_key(Event::from_dict(e)));
        std::vector<EventKey> imported;
        for (const auto &e : reopened->get_events_for_video(id)) {
            imported.push_back(event_key(*e));
            people += e->type == "rfdetr";
            EXPECT_TRUE(fs::exists(e->thumbnail))
                << "event at " << e->frame << ": " << e->thumbnail;
            EXPECT_EQ(fs::path(e->thumbnail).parent_path(), *project.thumbnails_dir());
        }
        std::sort(imported.begin(), imported.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(imported, expected) << clip;
    }
    // People walk through every cut of this footage: the comparison is over real detections.
    EXPECT_GE(people, static_cast<int>(starts.size()));
}

} // namespace
