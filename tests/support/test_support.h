#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

namespace casemire::test {

// A fresh directory removed with everything in it when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string &rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Redirects std::cout while alive; text() gives what was printed.
class CaptureStdout
{
public:
    CaptureStdout();
    ~CaptureStdout();
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf *old_;
};

// Collects formatted log lines of every logger while alive.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &needle) const;

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Sets an environment variable for the object's lifetime (unset when value is null).
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_old_;
    std::string old_;
};

std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, const std::string &data);

// Runs a shell command; returns its exit status and fills `output` with its standard output.
int run_command(const std::string &command, std::string *output = nullptr);

// Quotes a text for a POSIX shell.
std::string shell_quote(const std::string &s);

// Test data that no registry offers (reference models, real footage) is found here and nowhere
// else: the folder "shared" beside the checkout, or $VT_SHARED_DIR. Empty paths when absent;
// tests that need them skip with a message.
std::filesystem::path source_dir();
std::filesystem::path shared_dir();
// The reference conversion of the object detector and its class list.
std::filesystem::path reference_model_dir();
// Super-resolution networks for tests.
std::filesystem::path superres_model_dir();
// Folder with the real footage (vtest.avi, tree.avi): the test-data cache first (filled by the
// media fixture; $VT_TEST_DATA, else this build's testdata), else the shared folder; empty when
// unavailable.
std::filesystem::path media_dir();

} // namespace casemire::test
