#include "core/custody_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/identity.h"
#include "utils/logging.h"

#ifndef CASEMIRE_VERSION
#define CASEMIRE_VERSION "0.0.0"
#endif

namespace casemire {
namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("core.custody_log");
    return l;
}

constexpr std::size_t TAIL_BLOCK = 64 * 1024;

std::string sys_error(const char *what, const std::string &path, int err)
{
    return std::string(what) + " '" + path + "': " + std::strerror(err);
}

// An open descriptor holding an flock for as long as it lives.
class LockedFile
{
public:
    LockedFile(const std::string &path, int flags, int lock)
    {
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, lock) != 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~LockedFile()
    {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    int fd() const { return fd_; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

bool pread_all(int fd, char *out, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The end of the log as the next append needs it.
struct Tail
{
    std::string last_line; // the last complete line, without its line break
    bool has_last_line = false;
    off_t complete_end = 0; // offset just past the last line break
    off_t size = 0;
};

// Reads backwards from the end until the last complete line is known.
std::optional<Tail> read_tail(int fd, off_t size)
{
    Tail tail;
    tail.size = size;
    std::string buffer; // bytes [buffer_start, size)
    off_t buffer_start = size;
    off_t last_break = -1; // offset of the last '\n'
    for (;;) {
        if (last_break < 0) {
            const auto pos = buffer.rfind('\n');
            if (pos != std::string::npos)
                last_break = buffer_start + static_cast<off_t>(pos);
        }
        if (last_break >= 0) {
            const auto rel = static_cast<std::size_t>(last_break - buffer_start);
            const auto before = rel == 0 ? std::string::npos : buffer.rfind('\n', rel - 1);
            if (before != std::string::npos || buffer_start == 0) {
                const std::size_t from = before == std::string::npos ? 0 : before + 1;
                tail.last_line = buffer.substr(from, rel - from);
                tail.has_last_line = true;
                tail.complete_end = last_break + 1;
                return tail;
            }
        }
        if (buffer_start == 0) {
            // No line break at all: the whole file is an unfinished first line.
            tail.complete_end = 0;
            return tail;
        }
        const off_t step = std::min<off_t>(static_cast<off_t>(TAIL_BLOCK), buffer_start);
        std::string block(static_cast<std::size_t>(step), '\0');
        if (!pread_all(fd, block.data(), block.size(), buffer_start - step))
            return std::nullopt;
        buffer.insert(0, block);
        buffer_start -= step;
    }
}

std::optional<std::int64_t> count_lines(int fd, off_t end)
{
    std::int64_t lines = 0;
    std::string block(TAIL_BLOCK, '\0');
    for (off_t at = 0; at < end;) {
        const auto step = static_cast<std::size_t>(std::min<off_t>(TAIL_BLOCK, end - at));
        if (!pread_all(fd, block.data(), step, at))
            return std::nullopt;
        lines += std::count(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(step), '\n');
        at += static_cast<off_t>(step);
    }
    return lines;
}

std::optional<std::string> hash_range(int fd, off_t from, off_t to)
{
    Sha256 hash;
    std::string block(TAIL_BLOCK, '\0');
    for (off_t at = from; at < to;) {
        const auto step = static_cast<std::size_t>(std::min<off_t>(TAIL_BLOCK, to - at));
        if (!pread_all(fd, block.data(), step, at))
            return std::nullopt;
        hash.update(block.data(), step);
        at += static_cast<off_t>(step);
    }
    return hash.hex_digest();
}

void sync_directory_of(const std::string &path)
{
    const fs::path parent = fs::path(path).parent_path();
    const std::string dir = parent.empty() ? "." : parent.string();
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// One line as a record; absent when it is not one (not JSON, or a field missing or mistyped).
std::optional<CustodyRecord> parse_record(std::string_view line, int line_number)
{
    Json value;
    try {
        value = parse_json(line);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!value.is_object())
        return std::nullopt;
    const auto text = [&](const char *key) -> const std::string * {
        const auto it = value.find(key);
        return it != value.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
    };
    const auto seq = value.find("seq");
    const auto details = value.find("details");
    if (seq == value.end() || !seq->is_number_integer() || details == value.end() ||
        !details->is_object())
        return std::nullopt;
    for (const char *key : {"time", "user", "app_version", "action", "prev"})
        if (!text(key))
            return std::nullopt;
    CustodyRecord record;
    record.line = line_number;
    record.seq = seq->get<std::int64_t>();
    record.time = *text("time");
    record.user = *text("user");
    record.app_version = *text("app_version");
    record.action = *text("action");
    record.details = *details;
    record.prev = *text("prev");
    record.line_sha256 = sha256_hex(line);
    return record;
}

// The file split at its line breaks; a last piece without one is the unfinished tail.
struct Lines
{
    std::vector<std::string_view> complete;
    std::string_view tail;
};

Lines split_lines(std::string_view data)
{
    Lines lines;
    std::size_t start = 0;
    while (start < data.size()) {
        const auto end = data.find('\n', start);
        if (end == std::string_view::npos) {
            lines.tail = data.substr(start);
            break;
        }
        lines.complete.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool is_fingerprint_action(const std::string &action)
{
    return action == custody_action::VIDEO_ADDED || action == custody_action::VIDEO_FINGERPRINTED ||
           action == custody_action::RECORDER_IMPORT;
}

std::string text_of(const Json &details, const char *key)
{
    const auto it = details.find(key);
    return it != details.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string compact_utc_stamp()
{
    std::string stamp = utc_now_iso();
    // "2025-03-01T14:05:09.123456Z" -> "20250301T140509Z": safe in a file name everywhere.
    stamp.erase(
        std::remove_if(stamp.begin(), stamp.end(), [](char c) { return c == '-' || c == ':'; }),
        stamp.end());
    if (const auto dot = stamp.find('.'); dot != std::string::npos)
        stamp.erase(dot, stamp.size() - dot - 1);
    return stamp;
}

} // namespace

// ---- ChainReport ---------------------------------------------------------------------------

std::string ChainReport::describe() const
{
    std::string text;
    switch (status) {
    case Status::NoLog:
        return "no case log";
    case Status::Unreadable:
        return "case log unreadable: " + problem;
    case Status::Intact:
        text = "intact (" + std::to_string(records) + (records == 1 ? " record)" : " records)");
        break;
    case Status::Broken:
        text = "broken at line " + std::to_string(first_bad_line) + ": " + problem;
        break;
    }
    if (incomplete_tail)
        text += "; the last line (" + std::to_string(incomplete_tail_bytes) +
                " bytes) was cut short by an interrupted write and is not part of the chain";
    return text;
}

// ---- CustodyLog ----------------------------------------------------------------------------

CustodyLog::CustodyLog(std::string log_path)
    : path_(std::move(log_path))
{
}

CustodyLog CustodyLog::for_project(const std::string &project_path)
{
    return CustodyLog(log_path_for(project_path));
}

std::string CustodyLog::log_path_for(const std::string &project_path)
{
    // A case opened through a link and through its real name is one case with one log.
    std::error_code ec;
    if (fs::is_symlink(project_path, ec)) {
        const fs::path real = fs::canonical(project_path, ec);
        if (!ec)
            return real.string() + CUSTODY_LOG_SUFFIX;
    }
    return project_path + CUSTODY_LOG_SUFFIX;
}

bool CustodyLog::exists() const
{
    std::error_code ec;
    return fs::is_regular_file(path_, ec);
}

std::string CustodyLog::current_user()
{
    // The account the process runs as, not a variable anyone can set before starting us.
    std::vector<char> buffer(16384);
    struct passwd entry
    {
    };
    struct passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return found->pw_name;
    for (const char *name : {"USER", "LOGNAME"})
        if (const char *value = std::getenv(name); value && *value)
            return value;
    return "uid " + std::to_string(::geteuid());
}

std::string CustodyLog::app_version()
{
    return CASEMIRE_VERSION;
}

AppendResult CustodyLog::append(std::string_view action, const Json &details) const
{
    AppendResult result;
    if (!details.is_object()) {
        result.error = "the details of a case log record must be a JSON object";
        return result;
    }
    std::error_code ec;
    const bool existed = fs::exists(path_, ec);
    LockedFile file(path_, O_RDWR | O_APPEND | O_CREAT, LOCK_EX);
    if (file.fd() < 0) {
        result.error = sys_error("Cannot open the case log", path_, file.error());
        logger()->error("{}", result.error);
        return result;
    }
    struct stat st
    {
    };
    if (::fstat(file.fd(), &st) != 0) {
        result.error = sys_error("Cannot read the case log", path_, errno);
        return result;
    }
    const std::optional<Tail> tail = read_tail(file.fd(), st.st_size);
    if (!tail) {
        result.error = sys_error("Cannot read the case log", path_, errno);
        return result;
    }

    // A line without its line break is a record whose write was cut off by a crash: never a
    // record, so it is taken away, and the next record says so.
    Json fragment;
    if (tail->complete_end < tail->size) {
        const auto fragment_hash = hash_range(file.fd(), tail->complete_end, tail->size);
        if (!fragment_hash || ::ftruncate(file.fd(), tail->complete_end) != 0) {
            result.error = sys_error("Cannot repair the case log", path_, errno);
            return result;
        }
        result.discarded_fragment_bytes = tail->size - tail->complete_end;
        fragment = Json{{"bytes", result.discarded_fragment_bytes}, {"sha256", *fragment_hash}};
        logger()->warn("Case log {}: removed {} bytes of a record cut short by an interrupted "
                       "write",
                       path_, result.discarded_fragment_bytes);
    }

    std::int64_t seq = 1;
    std::string prev = CUSTODY_GENESIS_HASH;
    if (tail->has_last_line) {
        prev = sha256_hex(tail->last_line);
        if (const auto last = parse_record(tail->last_line, 0))
            seq = last->seq + 1;
        else if (const auto lines = count_lines(file.fd(), tail->complete_end))
            seq = *lines + 1;
    }

    Json record = Json::object();
    record["seq"] = seq;
    record["time"] = utc_now_iso();
    record["user"] = current_user();
    record["app_version"] = app_version();
    record["action"] = std::string(action);
    record["details"] = details;
    if (!fragment.is_null())
        record["discarded_fragment"] = fragment;
    record["prev"] = prev;
    // One line of pure ASCII: compact JSON escapes line breaks inside texts, and a name that is
    // not UTF-8 is kept in the escape form rather than altered.
    std::string line = dump_json(record, -1);
    const std::string line_hash = sha256_hex(line);
    line.push_back('\n');

    const off_t before = tail->complete_end;
    if (!write_all(file.fd(), line)) {
        const int err = errno;
        // Leave no fragment of our own behind (a full disk, a quota).
        if (::ftruncate(file.fd(), before) != 0)
            logger()->error("Case log {}: could not remove a partly written record", path_);
        result.error = sys_error("Cannot write to the case log", path_, err);
        logger()->error("{}", result.error);
        return result;
    }
    if (::fsync(file.fd()) != 0) {
        result.error = sys_error("Cannot flush the case log", path_, errno);
        logger()->error("{}", result.error);
        return result;
    }
    if (!existed)
        sync_directory_of(path_);

    result.ok = true;
    result.seq = seq;
    result.line_sha256 = line_hash;
    return result;
}

std::vector<CustodyRecord> CustodyLog::read() const
{
    std::vector<CustodyRecord> records;
    std::string data;
    try {
        data = read_text_file(path_);
    } catch (const std::exception &) {
        return records;
    }
    const Lines lines = split_lines(data);
    records.reserve(lines.complete.size());
    for (std::size_t i = 0; i < lines.complete.size(); ++i)
        if (auto record = parse_record(lines.complete[i], static_cast<int>(i + 1)))
            records.push_back(std::move(*record));
    return records;
}

ChainReport CustodyLog::verify() const
{
    ChainReport report;
    if (!exists())
        return report;
    std::string data;
    try {
        data = read_text_file(path_);
    } catch (const std::exception &e) {
        report.status = ChainReport::Status::Unreadable;
        report.problem = e.what();
        return report;
    }
    const Lines lines = split_lines(data);
    const int count = static_cast<int>(lines.complete.size());
    report.records = count;
    report.incomplete_tail = !lines.tail.empty();
    report.incomplete_tail_bytes = static_cast<std::int64_t>(lines.tail.size());

    std::vector<std::optional<CustodyRecord>> parsed;
    parsed.reserve(lines.complete.size());
    for (int i = 0; i < count; ++i)
        parsed.push_back(parse_record(lines.complete[i], i + 1));

    auto broken = [&](int line, std::string why) {
        report.status = ChainReport::Status::Broken;
        report.first_bad_line = line;
        report.problem = std::move(why);
        return report;
    };
    const auto n = [](std::int64_t v) { return std::to_string(v); };

    std::string expected_prev = CUSTODY_GENESIS_HASH;
    for (int i = 1; i <= count; ++i) {
        const auto &record = parsed[i - 1];
        if (!record)
            return broken(i, "line " + n(i) + " is not a readable record (altered or damaged)");
        if (record->seq != i) {
            const auto &next = i < count ? parsed[i] : std::nullopt;
            if (record->seq == i + 1 && next && next->seq == i)
                return broken(i, "lines " + n(i) + " and " + n(i + 1) + " are in the wrong order");
            if (record->seq > i)
                return broken(i, record->seq == i + 1
                                     ? "record " + n(i) + " is missing (line " + n(i) +
                                           " holds record " + n(record->seq) + ")"
                                     : "records " + n(i) + " to " + n(record->seq - 1) +
                                           " are missing (line " + n(i) + " holds record " +
                                           n(record->seq) + ")");
            return broken(i, "line " + n(i) + " holds record " + n(record->seq) +
                                 ", which belongs earlier (a line was moved or copied)");
        }
        if (record->prev != expected_prev) {
            // Either the line before was changed after this one was written, or this line's
            // own link was. In the second case the line after this one no longer matches
            // either; in the first, only this link is off.
            if (i == 1)
                return broken(1, "line 1 was altered (it does not start the chain)");
            const auto &next = i < count ? parsed[i] : std::nullopt;
            if (next && next->seq == i + 1 && next->prev != record->line_sha256)
                return broken(i, "line " + n(i) + " was altered");
            return broken(i - 1, "line " + n(i - 1) + " was altered (line " + n(i) +
                                     " records a different hash for it)");
        }
        expected_prev = record->line_sha256;
    }
    report.status = ChainReport::Status::Intact;
    return report;
}

std::optional<FileFingerprint>
CustodyLog::latest_fingerprint_in(const std::vector<CustodyRecord> &records,
                                  const std::string &path, const std::string &video_id)
{
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!is_fingerprint_action(it->action))
            continue;
        const Json &d = it->details;
        const std::string sha = text_of(d, "sha256");
        if (sha.empty())
            continue;
        const std::string id = text_of(d, "video_id");
        const std::string recorded_path = text_of(d, "path");
        const bool matches =
            !video_id.empty() && !id.empty() ? id == video_id : recorded_path == path;
        if (!matches)
            continue;
        FileFingerprint fingerprint;
        fingerprint.path = recorded_path;
        fingerprint.sha256 = sha;
        fingerprint.mtime = text_of(d, "mtime");
        if (const auto size = d.find("size"); size != d.end() && size->is_number_integer())
            fingerprint.size = size->get<std::int64_t>();
        return fingerprint;
    }
    return std::nullopt;
}

std::optional<FileFingerprint> CustodyLog::latest_fingerprint(const std::string &path,
                                                              const std::string &video_id) const
{
    return latest_fingerprint_in(read(), path, video_id);
}

std::string CustodyLog::carry_to(const std::string &new_project_path) const
{
    const std::string target = log_path_for(new_project_path);
    std::error_code ec;
    if (!exists())
        return {};
    if (fs::exists(target, ec) && fs::equivalent(path_, target, ec))
        return {};

    std::string content;
    {
        // Shared lock: no append can land between our read and the copy.
        LockedFile source(path_, O_RDONLY, LOCK_SH);
        if (source.fd() < 0)
            return sys_error("Cannot open the case log", path_, source.error());
        struct stat st
        {
        };
        if (::fstat(source.fd(), &st) != 0)
            return sys_error("Cannot read the case log", path_, errno);
        content.resize(static_cast<std::size_t>(st.st_size));
        if (!content.empty() && !pread_all(source.fd(), content.data(), content.size(), 0))
            return sys_error("Cannot read the case log", path_, errno);
    }

    if (fs::exists(target, ec)) {
        // The case file being replaced had a log of its own: evidence of another case, kept.
        const std::string aside = target + ".superseded-" + compact_utc_stamp();
        fs::rename(target, aside, ec);
        if (ec)
            return "Cannot move the existing case log '" + target + "' aside: " + ec.message();
        logger()->warn("Case log {} belonged to the case file being replaced; kept as {}", target,
                       aside);
    }
    if (std::string error = write_file_atomically(target, content); !error.empty())
        return "Cannot copy the case log: " + error;

    const Lines lines = split_lines(content);
    Json details = Json::object();
    const std::string_view suffix(CUSTODY_LOG_SUFFIX);
    const std::string from =
        path_.ends_with(suffix) ? path_.substr(0, path_.size() - suffix.size()) : path_;
    details["from"] = fs::absolute(from, ec).string();
    details["to"] = fs::absolute(new_project_path, ec).string();
    details["carried_records"] = static_cast<std::int64_t>(lines.complete.size());
    details["carried_sha256"] = sha256_hex(content);
    const AppendResult appended = CustodyLog(target).append(custody_action::CASE_SAVED_AS, details);
    return appended.ok ? std::string() : appended.error;
}

} // namespace casemire
