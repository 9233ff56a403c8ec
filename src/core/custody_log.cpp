/*
 * Keeps an append-only log of JSON records, one per line, in which each new record names the
 * SHA-256 of the line before it and is signed with an examiner's key. Appending takes an exclusive
 * file lock, repairs an unfinished last line, finds the previous record, writes and flushes the
 * new one, and then replaces a small signed "head" file that names the last record and the log's
 * length. Verification reads the whole log back, walks the numbers, signatures and links, and then
 * holds the heads against the line hashes. Copying a log to a new case takes a locked snapshot and
 * goes on through the same append path, so the chain continues in the copy. Every hash is taken
 * over a line's exact bytes without its line break, and both sides depend on that.
 */
#include "core/custody_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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
// Stands in when the build does not define the version; every record written then carries this
// text as its "app_version".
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

// Block size for every piecewise read below (finding a line start, counting, hashing), so those
// passes need the same small buffer whatever the log's size.
constexpr std::size_t TAIL_BLOCK = 64 * 1024;

// Takes the error number as an argument because later calls may overwrite errno; append(), for
// one, saves it before it truncates the file and reports it afterwards.
std::string sys_error(const char *what, const std::string &path, int err)
{
    return std::string(what) + " '" + path + "': " + std::strerror(err);
}

// An open descriptor holding an flock for as long as it lives.
class LockedFile
{
public:
    // Does not throw: on failure fd() is -1 and error() holds the errno, so callers must test fd()
    // first. With LOCK_EX or LOCK_SH the constructor waits until the lock is granted. O_CLOEXEC
    // matters because a child process that inherited the descriptor would share the lock and could
    // keep it held after this object is gone.
    LockedFile(const std::string &path, int flags, int lock)
    {
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        // A signal can interrupt the wait for the lock; that is no failure, so the wait starts
        // again.
        while (::flock(fd_, lock) != 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            ::close(fd_);
            // The descriptor is already closed here, so it must be reset or the destructor would
            // close the same number a second time, which by then may belong to another file.
            fd_ = -1;
            return;
        }
    }
    ~LockedFile()
    {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // relies on it.
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    int fd() const { return fd_; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Fills the whole range or returns false; reaching the end of the file early counts as failure. It
// reads at explicit offsets, so it does not move the descriptor's file position.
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

// Continues after short writes until all the data is out. When it returns false, part of the data
// may already be in the file, so the caller has to cut that part off again, as append() does.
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

// The offset just past the last line break before `end` (0 when there is none), found by reading
// backwards in blocks without keeping what was read: the cost is the distance to that break,
// never a copy of a long line per block. Absent on a read error.
std::optional<off_t> line_start_before(int fd, off_t end, std::int64_t &bytes_read)
{
    // For the bytes "ab\ncd" and end 5, one step of 5 bytes finds the break at index 2 and returns
    // 0 + 2 + 1 = 3, the offset of "c". If a block holds no break, the search moves to the block
    // before it.
    std::string block(TAIL_BLOCK, '\0');
    for (off_t at = end; at > 0;) {
        const off_t step = std::min<off_t>(static_cast<off_t>(TAIL_BLOCK), at);
        if (!pread_all(fd, block.data(), static_cast<std::size_t>(step), at - step))
            return std::nullopt;
        bytes_read += step;
        const void *found = ::memrchr(block.data(), '\n', static_cast<std::size_t>(step));
        if (found)
            return at - step + (static_cast<const char *>(found) - block.data()) + 1;
        at -= step;
    }
    return 0;
}

// Needs from <= to. An empty range gives an empty text, which is different from the absent value
// of a read error.
std::optional<std::string> read_range(int fd, off_t from, off_t to)
{
    std::string out(static_cast<std::size_t>(to - from), '\0');
    if (!out.empty() && !pread_all(fd, out.data(), out.size(), from))
        return std::nullopt;
    return out;
}

// Counts line breaks in the first `end` bytes. append() uses it as a last resort to number a
// record when the line before gives no usable number.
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

// Hashes the bytes in blocks, so a very long line is never held in memory. append() stores the
// result as "prev", and verify() compares it with the hash of the same line taken in one piece, so
// the range must leave out the line break.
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

// A newly created file is only sure to be found after a crash once its directory entry is flushed
// too. This is a best effort: failures are ignored, and a path without a directory part means the
// current directory.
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

// A signed line ends in its signature: {..., "sig":"<base64>"}. What is signed is the line
// without that last member, closed again: the bytes themselves, so that checking a signature
// never depends on writing a record out the same way twice.
constexpr std::string_view SIG_MEMBER = ",\"sig\":\"";

// Both views point into the line that was split, so they are valid only as long as that text is.
struct SignedParts
{
    std::string_view unsigned_prefix; // the line up to the signature member
    std::string_view signature_base64;
};

// Works on the raw text, since the signed bytes must be recovered exactly as they were written.
// The line has to end in `"}` with the signature as its last member.
std::optional<SignedParts> split_signature(std::string_view line)
{
    if (line.size() < SIG_MEMBER.size() + 2 || !line.ends_with("\"}"))
        return std::nullopt;
    const auto at = line.rfind(SIG_MEMBER);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t from = at + SIG_MEMBER.size();
    const std::string_view signature = line.substr(from, line.size() - 2 - from);
    // A quote or backslash inside the piece shows that the signature was not the last member. For
    // a line ending in `,"sig":"AB","x":"y"}` the piece would be `AB","x":"y`, which is refused.
    if (signature.find_first_of("\"\\") != std::string_view::npos)
        return std::nullopt;
    return SignedParts{line.substr(0, at), signature};
}

// The line of `record` (which holds no "sig" yet), signed with `key`.
std::string signed_line(const Json &record, const ExaminerKey &key, std::string &signature)
{
    // The signature covers the complete compact object, closing brace included. That brace is then
    // taken off so the "sig" member can be added behind the rest, and parse_record() puts it back
    // to get the signed text. An empty `signature` tells the caller that signing failed, even
    // though a line is still returned.
    std::string body = dump_json(record, -1); // ends in '}'
    signature = key.sign(body);
    body.pop_back();
    return body + std::string(SIG_MEMBER) + base64_encode(signature) + "\"}";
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
    // Returns a pointer into `value`, or null when the member is missing or not a string, so
    // `value` must outlive its use.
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
    // From here the required members are known to exist with the right types, so the pointers from
    // text() can be followed without a test.
    CustodyRecord record;
    record.line = line_number;
    record.seq = seq->get<std::int64_t>();
    record.time = *text("time");
    record.user = *text("user");
    record.app_version = *text("app_version");
    record.action = *text("action");
    record.details = *details;
    record.prev = *text("prev");
    // The hash is over the line as read, not over the parsed record written out again, because
    // this is the value that the next record's "prev" has to equal.
    record.line_sha256 = sha256_hex(line);
    if (value.contains("sig")) {
        // A signature member that is not a text, or not the line's last member, or a key that
        // is not named, leaves the record signed by nothing that verifies.
        record.signature = "\x01";
        // The placeholder set above is not empty on purpose: verify() treats an empty signature as
        // an unsigned record, so a malformed one has to stay non-empty to reach the signature
        // check and fail there.
        const std::string *sig = text("sig");
        const auto parts = split_signature(line);
        // The signature cut out of the raw text must equal the parsed one; otherwise signed_text
        // stays unset and the placeholder signature remains.
        if (sig && parts && parts->signature_base64 == *sig) {
            if (auto raw = base64_decode(*sig))
                record.signature = std::move(*raw);
            record.signed_text = std::string(parts->unsigned_prefix) + "}";
        }
        if (const std::string *key = text("key"))
            record.key = *key;
        // A public key that is present but cannot be decoded becomes a non-empty placeholder too,
        // so verify() compares its fingerprint with the named key instead of looking up a key from
        // an earlier line.
        if (const std::string *public_key = text("public_key"))
            record.public_key = base64_decode(*public_key).value_or("\x01");
    }
    return record;
}

// The file split at its line breaks; a last piece without one is the unfinished tail.
struct Lines
{
    // Views into the data that was split, without their line breaks; the data has to outlive them.
    std::vector<std::string_view> complete;
    std::string_view tail;
};

// "a\nb" gives one complete line "a" and the tail "b", while "a\n" gives an empty tail. Empty
// lines are kept as complete lines, so positions in the list still equal line numbers and verify()
// reports such a line as unreadable.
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

// The actions whose details latest_fingerprint_in() searches for a file's hash. An action that
// records a fingerprint but is not listed here is passed over by that search.
bool is_fingerprint_action(const std::string &action)
{
    return action == custody_action::VIDEO_ADDED || action == custody_action::VIDEO_FINGERPRINTED ||
           action == custody_action::RECORDER_IMPORT;
}

// A missing member and one that is not a string both give an empty text, so callers treat the two
// alike.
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
    // Once the dashes and colons are gone, the example has its dot at index 15 of 23 characters,
    // so 23 - 15 - 1 = 7 characters (".123456") are erased and the final Z stays.
    if (const auto dot = stamp.find('.'); dot != std::string::npos)
        stamp.erase(dot, stamp.size() - dot - 1);
    return stamp;
}

// ---- What a record may carry ------------------------------------------------------------------

Json omitted_note(const char *why, const Json *value)
{
    Json note = Json::object();
    note["omitted"] = why;
    // With a value, the note keeps its compact size and hash, so that a copy kept elsewhere can
    // still be matched to the record. The depth limit passes null, because writing out the value
    // would mean walking its full depth.
    if (value) {
        const std::string text = dump_json(*value, -1);
        note["bytes"] = static_cast<std::int64_t>(text.size());
        note["sha256"] = sha256_hex(text);
    }
    return note;
}

// A copy of `value` at most `levels` (at least 1) levels deep; a part that would go deeper is
// replaced by a note (one level itself). Never walks deeper than `levels`, so a value of any
// depth is safe here.
Json copy_within_depth(const Json &value, int levels)
{
    if (!value.is_structured())
        return value;
    // At the last permitted level a container is kept only if it holds plain values. With levels =
    // 2, {"a":{"b":1},"c":{"d":[2]}} keeps "a" whole, while "c" becomes a note because it holds an
    // array.
    if (levels <= 1) {
        const bool flat = std::none_of(value.begin(), value.end(),
                                       [](const Json &child) { return child.is_structured(); });
        return flat ? value : omitted_note("nested too deep for the case log", nullptr);
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto &item : value)
            out.push_back(copy_within_depth(item, levels - 1));
        return out;
    }
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = copy_within_depth(it.value(), levels - 1);
    return out;
}

// The details as a record carries them: within MAX_VALUE_DEPTH levels, and within
// MAX_RECORD_BYTES, the largest members replaced by a note of their size and SHA-256 until
// they fit (a result's 40 MB "parameters" once made a 42 MB line).
Json fit_details(const Json &details)
{
    // Depth is limited first, since the size passes below write the value out and should not meet
    // one nested without bound.
    Json fitted = json_depth(details) > MAX_VALUE_DEPTH
                      ? copy_within_depth(details, MAX_VALUE_DEPTH)
                      : details;
    std::size_t size = dump_json(fitted, -1).size();
    // Each pass replaces the largest remaining member and measures again, so small members survive
    // while a big one goes. The limit applies to the details alone; the record's other members
    // come on top of it.
    while (size > MAX_RECORD_BYTES) {
        std::string largest;
        std::size_t largest_size = 0;
        for (auto it = fitted.begin(); it != fitted.end(); ++it) {
            // Members that are already notes are skipped, so every pass either replaces a new
            // member or finds none, and the loop must end.
            if (it->is_object() && it->contains("omitted"))
                continue;
            const std::size_t member = dump_json(it.value(), -1).size();
            if (member > largest_size) {
                largest_size = member;
                largest = it.key();
            }
        }
        // Only notes are left, so nothing more can be taken out; the details are kept as they are,
        // even if still over the limit.
        if (largest.empty())
            break;
        fitted[largest] = omitted_note("too large for the case log", &fitted[largest]);
        size = dump_json(fitted, -1).size();
    }
    return fitted;
}

// ---- The head beside the log -----------------------------------------------------------------

constexpr const char *HEAD_FORMAT = "vtcasemire-case-log-head";
// Upper bound on the head file's size, applied both when it is parsed and when a snapshot copies
// it.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// Accepts lower case only, the form in which hashes are compared here; parse_text() lowers what a
// person typed before storing it.
bool is_sha256_hex(const std::string &text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

// ---- CustodyHead -------------------------------------------------------------------------------

std::string CustodyHead::text() const
{
    return "record " + std::to_string(records) + ", SHA-256 " + sha256;
}

// Carries only the record count and the hash, without time, key or signature. A head read back
// from this form has no public key, so verify() compares its hash and skips the signature test.
Json CustodyHead::to_json() const
{
    Json out = Json::object();
    out["records"] = records;
    out["sha256"] = sha256;
    return out;
}

// Only the record count and the hash are required; the other members are optional. A wrong
// signature does not make the head absent: it is reported through signature_valid, and the caller
// decides what that means.
std::optional<CustodyHead> CustodyHead::from_json(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto records = value.find("records");
    const auto sha = value.find("sha256");
    if (records == value.end() || !records->is_number_integer() ||
        records->get<std::int64_t>() < 0 || sha == value.end() || !sha->is_string() ||
        !is_sha256_hex(sha->get<std::string>()))
        return std::nullopt;
    CustodyHead head;
    head.records = records->get<std::int64_t>();
    head.sha256 = sha->get<std::string>();
    // Keeps the object as it was read, including members that are not copied into fields.
    head.source = value;
    if (const auto it = value.find("log_bytes"); it != value.end() && it->is_number_integer())
        head.log_bytes = it->get<std::int64_t>();
    head.time = text_of(value, "time");
    head.key = text_of(value, "key");
    head.public_key = base64_decode(text_of(value, "public_key")).value_or("");
    // Signed as the compact text of everything but its signature, which is how it was written.
    const auto signature = base64_decode(text_of(value, "sig"));
    // The public key must hash to the key the head names before the signature is checked.
    // Otherwise any key pair could sign a head that claims another key's name.
    if (signature && !head.public_key.empty() &&
        ExaminerKey::fingerprint_of(head.public_key) == head.key) {
        Json body = value;
        body.erase("sig");
        head.signature_valid =
            ExaminerKey::verify(head.public_key, dump_json(body, -1), *signature);
    }
    return head;
}

// Finds a record number and a hash in free text, in either order, and needs both. In "record 12,
// SHA-256 <64 digits>" the letters "ec" and "d" are hex runs but no numbers, 12 is taken as the
// record, 256 is dropped for its dash, and the 64-digit run becomes the hash. The first fit of
// each kind wins.
std::optional<CustodyHead> CustodyHead::parse_text(std::string_view text)
{
    std::optional<std::int64_t> records;
    std::string sha;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); };
        if (!is_hex(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_hex(text[j]))
            ++j;
        const std::string_view word = text.substr(i, j - i);
        // Only whole words: "SHA-256" holds the digits 256, which are no record number.
        const bool alone = (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                           (j == text.size() || !std::isalnum(static_cast<unsigned char>(text[j])));
        const bool after_dash = i > 0 && text[i - 1] == '-';
        if (word.size() == 64 && sha.empty()) {
            sha.assign(word);
            std::transform(sha.begin(), sha.end(), sha.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        } else if (!records && alone && !after_dash && word.size() <= 15 &&
                   word.find_first_not_of("0123456789") == std::string_view::npos) {
            // At most 15 digits get here, which always fits in 64 bits, so the conversion cannot
            // overflow.
            records = std::stoll(std::string(word));
        }
        i = j;
    }
    if (!records || sha.empty())
        return std::nullopt;
    CustodyHead head;
    head.records = *records;
    head.sha256 = sha;
    return head;
}

std::string HeadCheck::describe() const
{
    if (!matches)
        return problem;
    const std::string text = "matches record " + std::to_string(head.records);
    if (later_records == 0)
        return text + ", the last one";
    return text + "; " + std::to_string(later_records) +
           (later_records == 1 ? " later record follows it" : " later records follow it");
}

// ---- ChainReport ---------------------------------------------------------------------------

bool ChainReport::all_clear() const
{
    // Stricter than intact(): a log with records needs at least one signed record, and a cut tail,
    // a lost line break or a change of signing key also prevents a clear result. An empty log
    // passes this part.
    const bool signed_enough = records == 0 || unsigned_records < records;
    return intact() && !incomplete_tail && !last_line_break_missing && key_changes.empty() &&
           signed_enough;
}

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
        text = first_bad_line > 0
                   ? "broken at line " + std::to_string(first_bad_line) + ": " + problem
                   : "broken: " + problem;
        break;
    }
    // Unsigned records are accepted only before the first signed one, so their count alone gives
    // the range: 3 unsigned records are records 1 to 3.
    if (records > 0 && unsigned_records == records)
        text += "; no record is signed, so the whole log could have been written again";
    else if (unsigned_records > 0)
        text +=
            "; " +
            (unsigned_records == 1 ? std::string("record 1 was")
                                   : "records 1 to " + std::to_string(unsigned_records) + " were") +
            " written before records were signed";
    for (const std::string &change : key_changes)
        text += "; " + change;
    if (last_line_break_missing)
        text += "; the last record's line break is missing (a write cut short just before it, or "
                "a byte removed)";
    if (incomplete_tail)
        text += "; the last line (" + std::to_string(incomplete_tail_bytes) +
                " bytes) was cut short by an interrupted write and is not part of the chain";
    return text;
}

// ---- CustodyLog ----------------------------------------------------------------------------

CustodyLog::CustodyLog(std::string log_path, std::shared_ptr<const ExaminerKey> key)
    : path_(std::move(log_path))
    , key_(std::move(key))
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
    // If the link's target cannot be resolved, the name as given is used. The error code overloads
    // keep file system trouble from throwing here.
    if (fs::is_symlink(project_path, ec)) {
        const fs::path real = fs::canonical(project_path, ec);
        if (!ec)
            return real.string() + CUSTODY_LOG_SUFFIX;
    }
    return project_path + CUSTODY_LOG_SUFFIX;
}

// Swaps the log suffix for the head suffix, so both files share the case's name. A log that was
// moved aside no longer ends in the log suffix and gets ".head.json" added instead, which is how
// carry_to() keeps its head next to it.
std::string CustodyLog::head_path() const
{
    const std::string_view suffix(CUSTODY_LOG_SUFFIX);
    if (path_.ends_with(suffix))
        return path_.substr(0, path_.size() - suffix.size()) + CUSTODY_HEAD_SUFFIX;
    return path_ + ".head.json";
}

// Only a regular file counts, or a link to one; a directory of that name is the same as no log.
bool CustodyLog::exists() const
{
    std::error_code ec;
    return fs::is_regular_file(path_, ec);
}

// A key given to the constructor wins; otherwise the user's own key is fetched on each call.
// `error` is passed on only in that second case.
std::shared_ptr<const ExaminerKey> CustodyLog::signing_key(std::string *error) const
{
    return key_ ? key_ : ExaminerKey::for_user(error);
}

std::string CustodyLog::current_user()
{
    // The account the process runs as, not a variable anyone can set before starting us.
    std::vector<char> buffer(16384);
    struct passwd entry
    {
    };
    struct passwd *found = nullptr;
    // An account with no entry or an empty name falls through to the environment and finally to
    // the numeric id, so the result is never empty.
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

// A missing, oversized, malformed or foreign file all give an absent value, so callers that must
// tell missing from unreadable have to test for the file themselves. A head with a bad signature
// is still returned; check signature_valid before using it.
std::optional<CustodyHead> CustodyLog::read_head() const
{
    try {
        std::string text = read_text_file(head_path(), MAX_HEAD_BYTES);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const Json value = parse_json(text, 4);
        if (!value.is_object() || text_of(value, "format") != HEAD_FORMAT)
            return std::nullopt;
        return CustodyHead::from_json(value);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void CustodyLog::remove_stale_files() const
{
    remove_stale_temporaries(head_path());
}

// The order of steps matters: key, lock, repair of the tail, previous record, write, flush, head.
// Any failure before the head returns with ok unset and the error text filled in.
AppendResult CustodyLog::append(std::string_view action, const Json &details) const
{
    AppendResult result;
    if (!details.is_object()) {
        result.error = "the details of a case log record must be a JSON object";
        return result;
    }
    std::string key_error;
    // Fetched before the log is opened, so that a missing key does not leave a new empty log
    // behind.
    const std::shared_ptr<const ExaminerKey> key = signing_key(&key_error);
    if (!key) {
        result.error = "Cannot sign the case log record (" + key_error + ")";
        logger()->error("Case log {}: {}", path_, result.error);
        return result;
    }
    std::error_code ec;
    // Must be asked before the open below, which creates the file; it decides whether the
    // directory needs flushing later.
    const bool existed = fs::exists(path_, ec);
    // The exclusive lock is held until the function returns, so two writers cannot take the same
    // record number or "prev". O_APPEND sends each write to the current end of the file, also
    // after the tail has been cut off.
    LockedFile file(path_, O_RDWR | O_APPEND | O_CREAT, LOCK_EX);
    if (file.fd() < 0) {
        result.error = sys_error("Cannot open the case log", path_, file.error());
        logger()->error("{}", result.error);
        return result;
    }
    const int fd = file.fd();
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.error = sys_error("Cannot read the case log", path_, errno);
        return result;
    }
    const auto read_error = [&] {
        result.error = sys_error("Cannot read the case log", path_, errno);
        return result;
    };
    const off_t size = st.st_size;
    // This equals the file size when the log ends in a line break, and is smaller when a last
    // piece has none. For an empty log it is 0.
    const std::optional<off_t> complete = line_start_before(fd, size, result.tail_bytes_read);
    if (!complete)
        return read_error();
    off_t complete_end = *complete;
    const std::optional<CustodyHead> head = read_head();
    // A head that fails its signature check is ignored throughout this function, so it can neither
    // supply the previous hash nor cause a note about missing records.
    const bool head_trusted = head && head->signature_valid;

    Json record = Json::object();
    Json notes = Json::object();
    // Bytes after the last line break. A whole record there lost only its line break (or the
    // head says it was written and acknowledged): it is kept and its line ended. Anything else is
    // a record whose write was cut off by a crash, never acknowledged: it is taken away, and the
    // next record says so.
    if (complete_end < size) {
        const off_t fragment = size - complete_end;
        bool whole = false;
        // Longer pieces are not loaded for parsing; for those only the head can show that the
        // record had been completed.
        if (fragment <= static_cast<off_t>(4 * MAX_RECORD_BYTES)) {
            const auto text = read_range(fd, complete_end, size);
            if (!text)
                return read_error();
            result.tail_bytes_read += fragment;
            try {
                whole = parse_json(*text).is_object();
            } catch (const std::exception &) {
                whole = false;
            }
        }
        // The head is written after its record was flushed, so a head that counts bytes past the
        // last break covers this piece. If a 1000-byte log loses its final break and the previous
        // one ends at 800, then 1000 > 800 and the piece is kept.
        const bool acknowledged = head_trusted && head->log_bytes > complete_end;
        if (whole || acknowledged) {
            if (!write_all(fd, "\n")) {
                result.error = sys_error("Cannot repair the case log", path_, errno);
                return result;
            }
            notes["line_break_restored"] = Json{{"bytes", static_cast<std::int64_t>(fragment)}};
            logger()->warn("Case log {}: the last record ({} bytes) had lost its line break; "
                           "ended it",
                           path_, fragment);
            // The restored break is now part of the file. In the example above this gives 999 + 1
            // = 1000, equal to the head's log_bytes, so the head can again supply the last record
            // below.
            complete_end = size + 1;
        } else {
            // Hashed before the cut, because afterwards the bytes are gone and the hash in the
            // next record is what remains of them.
            const auto fragment_hash = hash_range(fd, complete_end, size);
            if (!fragment_hash || ::ftruncate(fd, complete_end) != 0) {
                result.error = sys_error("Cannot repair the case log", path_, errno);
                return result;
            }
            result.discarded_fragment_bytes = fragment;
            notes["discarded_fragment"] =
                Json{{"bytes", result.discarded_fragment_bytes}, {"sha256", *fragment_hash}};
            logger()->warn("Case log {}: removed {} bytes of a record cut short by an "
                           "interrupted write",
                           path_, result.discarded_fragment_bytes);
        }
    }

    // The last record: from the head while it describes this very file (the usual case, at
    // no cost whatever the line's length), else from the line itself.
    std::int64_t last_seq = 0;
    // The "prev" of the first record in an empty log; verify() starts its walk from the same
    // constant.
    std::string prev = CUSTODY_GENESIS_HASH;
    std::string last_key;
    // Equal lengths mean the head was written for the log as it now ends, so number, hash and key
    // come from the head and the last line is not read. verify() is what compares that hash with
    // the line.
    if (complete_end > 0 && head_trusted && head->log_bytes == complete_end) {
        last_seq = head->records;
        prev = head->sha256;
        last_key = head->key;
    } else if (complete_end > 0) {
        // Steps back over the final break so the search finds the one before it. With lines of 100
        // and 120 bytes, breaks included, complete_end is 220, line_end 219, line_start 100 and
        // the length 119.
        const off_t line_end = complete_end - 1;
        const std::optional<off_t> line_start =
            line_start_before(fd, line_end, result.tail_bytes_read);
        if (!line_start)
            return read_error();
        const off_t length = line_end - *line_start;
        const auto hash = hash_range(fd, *line_start, line_end);
        if (!hash)
            return read_error();
        result.tail_bytes_read += length;
        prev = *hash;
        std::optional<CustodyRecord> last;
        // A line within the limit is parsed in full. For a longer one only the first 64 bytes are
        // read, and the number is taken right after the 7 characters of `{"seq":`. The signer's
        // key then stays unknown, so the new record carries its public key again.
        if (length <= static_cast<off_t>(4 * MAX_RECORD_BYTES)) {
            if (const auto text = read_range(fd, *line_start, line_end))
                last = parse_record(*text, 0);
        } else if (const auto start =
                       read_range(fd, *line_start, *line_start + std::min<off_t>(length, 64))) {
            // A giant line from before records were capped: its number leads it.
            if (start->starts_with("{\"seq\":"))
                last_seq = std::atoll(start->c_str() + 7);
        }
        if (last) {
            last_seq = last->seq;
            last_key = last->key;
        }
        // Without a usable number the count of lines takes its place, which is the number an
        // undamaged log would have at this point.
        if (last_seq <= 0)
            if (const auto lines = count_lines(fd, complete_end))
                last_seq = *lines;
    }
    // If the log ends at record 7 but its head names 9, seq starts as 8, the note says that
    // records 8 to 9 are missing, and this record becomes number 10.
    std::int64_t seq = last_seq + 1;
    if (head_trusted && head->records >= seq) {
        // The log holds fewer records than its head: the lost ones keep their numbers, and this
        // record says which they are, so no number is ever used twice.
        notes["missing_records"] =
            Json{{"from", seq}, {"to", head->records}, {"head_sha256", head->sha256}};
        logger()->error("Case log {}: records {} to {} are missing at its end (its head records "
                        "{})",
                        path_, seq, head->records, head->records);
        seq = head->records + 1;
    } else if (head_trusted && head->records == last_seq && head->sha256 != prev) {
        // Same number but another hash: the last line is not the one the head was written for. The
        // record is still added, linked to the line actually in the file, and notes the hash the
        // head had named.
        notes["head_differs"] = Json{{"records", head->records}, {"sha256", head->sha256}};
        logger()->error("Case log {}: its last record differs from the one its head names", path_);
    }

    record["seq"] = seq;
    record["time"] = utc_now_iso();
    record["user"] = current_user();
    record["app_version"] = app_version();
    record["action"] = std::string(action);
    record["details"] = fit_details(details);
    // Repair notes become members of the record itself, beside "details", so they are signed with
    // it and cannot be confused with what the caller passed in.
    for (auto it = notes.begin(); it != notes.end(); ++it)
        record[it.key()] = it.value();
    record["prev"] = prev;
    record["key"] = key->fingerprint();
    // The public key is written only when the signer differs from the previous record's, or when
    // that signer is unknown. verify() learns keys from these records and uses them for later
    // lines that give just the fingerprint.
    if (last_key != key->fingerprint())
        record["public_key"] = key->public_key_base64();
    // One line of pure ASCII: compact JSON escapes line breaks inside texts, and a name that is
    // not UTF-8 is kept in the escape form rather than altered.
    std::string signature;
    std::string line = signed_line(record, *key, signature);
    if (signature.empty()) {
        result.error = "Cannot sign the case log record (libcrypto)";
        return result;
    }
    // Taken before the line break is added, because readers hash a line without it.
    const std::string line_hash = sha256_hex(line);
    line.push_back('\n');

    // After any repair this is the end of the file, so it is where the new line begins and where
    // the file is cut back to if the write fails.
    const off_t before = complete_end;
    if (!write_all(fd, line)) {
        const int err = errno;
        // Leave no fragment of our own behind (a full disk, a quota).
        if (::ftruncate(fd, before) != 0)
            logger()->error("Case log {}: could not remove a partly written record", path_);
        result.error = sys_error("Cannot write to the case log", path_, err);
        logger()->error("{}", result.error);
        return result;
    }
    // The flush has to come before the head is written; otherwise a crash could leave a head that
    // names a record the disk never received.
    if (::fsync(fd) != 0) {
        result.error = sys_error("Cannot flush the case log", path_, errno);
        logger()->error("{}", result.error);
        return result;
    }
    if (!existed)
        sync_directory_of(path_);

    // The head, still under the log's lock so heads never go backwards.
    Json head_json = Json::object();
    // The head describes the log right after this record. A log of 220 bytes and a new line of 130
    // bytes, break included, give log_bytes 350, which the next append compares with the end of
    // the last complete line.
    head_json["format"] = HEAD_FORMAT;
    head_json["records"] = seq;
    head_json["sha256"] = line_hash;
    head_json["log_bytes"] =
        static_cast<std::int64_t>(before) + static_cast<std::int64_t>(line.size());
    head_json["time"] = record["time"];
    head_json["key"] = key->fingerprint();
    head_json["public_key"] = key->public_key_base64();
    std::string head_signature;
    // Signed in the same form as a record, with the signature as the last member, so
    // CustodyHead::from_json() can remove "sig" and check the remaining text.
    std::string head_line = signed_line(head_json, *key, head_signature);
    head_line.push_back('\n');
    if (std::string error = write_file_atomically(head_path(), head_line); !error.empty())
        // The record itself is on disk; a head one record behind is found and told at the next
        // verification, and the next record writes it again.
        logger()->error("Case log {}: head not written: {}", path_, error);

    result.ok = true;
    result.seq = seq;
    result.line_sha256 = line_hash;
    return result;
}

namespace {

// The lines of a log: complete ones, and a last one without its line break when it is a whole
// record.
struct LogLines
{
    // These views point into the text given to log_lines(), which must stay alive and unchanged
    // while they are used.
    std::vector<std::string_view> lines;
    std::string_view fragment; // a piece that is not a record
    bool last_line_break_missing = false;
};

LogLines log_lines(std::string_view data)
{
    const Lines split = split_lines(data);
    LogLines out;
    out.lines = split.complete;
    if (!split.tail.empty()) {
        // A tail that parses as a record is counted like any other line and only flagged, because
        // its content is complete. Anything else is set apart and left out of the chain.
        if (parse_record(split.tail, 0)) {
            out.lines.push_back(split.tail);
            out.last_line_break_missing = true;
        } else {
            out.fragment = split.tail;
        }
    }
    return out;
}

// A head against the hashes of the log's lines, in order.
HeadCheck check_head(const std::string &source, const CustodyHead &head,
                     const std::vector<std::string> &line_hashes)
{
    HeadCheck check;
    check.source = source;
    check.head = head;
    const auto count = static_cast<std::int64_t>(line_hashes.size());
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    // The head promises more records than the log has. With 3 lines and a head of 5, the problem
    // is "records 4 to 5 are missing" and the bad line is 4, the first one that should be there.
    if (head.records > count) {
        check.bad_line = static_cast<int>(count + 1);
        check.problem = (head.records == count + 1 ? "record " + n(head.records) + " is missing"
                                                   : "records " + n(count + 1) + " to " +
                                                         n(head.records) + " are missing") +
                        " at the end of the log (" + source + " records " + n(head.records) +
                        " records, the last with SHA-256 " + head.sha256 + ")";
        return check;
    }
    // Record numbers start at 1, hence the index minus one. A head of 0 records names no line to
    // compare and so matches every log.
    if (head.records > 0 &&
        line_hashes[static_cast<std::size_t>(head.records - 1)] != head.sha256) {
        check.bad_line = static_cast<int>(head.records);
        check.problem = "line " + n(head.records) + " is not the record " + source +
                        " names (SHA-256 " + head.sha256 + ")";
        return check;
    }
    check.matches = true;
    // A head older than the log still matches if its record is unchanged: a head of 5 against 8
    // lines leaves 3 later records.
    check.later_records = count - head.records;
    return check;
}

} // namespace

// Returns what can be parsed, without checking numbers, links or signatures; use verify() for
// that. Unreadable lines are left out, but each record keeps its real line number, so gaps remain
// visible. A log that cannot be read gives an empty list.
std::vector<CustodyRecord> CustodyLog::read() const
{
    std::vector<CustodyRecord> records;
    std::string data;
    try {
        data = read_text_file(path_);
    } catch (const std::exception &) {
        return records;
    }
    const LogLines lines = log_lines(data);
    records.reserve(lines.lines.size());
    for (std::size_t i = 0; i < lines.lines.size(); ++i)
        if (auto record = parse_record(lines.lines[i], static_cast<int>(i + 1)))
            records.push_back(std::move(*record));
    return records;
}

// Works in three stages: parse and hash every line, walk the chain up to the first break, then
// compare all the heads. The heads are compared even when the chain is broken, so the report lists
// each of them. A log that is missing or unreadable returns before any head is compared.
ChainReport CustodyLog::verify(const std::vector<std::pair<std::string, CustodyHead>> &heads) const
{
    ChainReport report;
    const std::optional<CustodyHead> beside = read_head();
    // Together with `beside` this tells a head file that exists but cannot be read from one that
    // is missing.
    const bool head_file = fs::exists(head_path());
    if (!exists()) {
        if (beside) {
            report.status = ChainReport::Status::Broken;
            report.first_bad_line = 1;
            report.problem = "the case log is missing; the head beside the case records " +
                             std::to_string(beside->records) + " records";
        }
        return report;
    }
    std::string data;
    try {
        data = read_text_file(path_);
    } catch (const std::exception &e) {
        report.status = ChainReport::Status::Unreadable;
        report.problem = e.what();
        return report;
    }
    const LogLines lines = log_lines(data);
    const int count = static_cast<int>(lines.lines.size());
    report.records = count;
    report.incomplete_tail = !lines.fragment.empty();
    report.incomplete_tail_bytes = static_cast<std::int64_t>(lines.fragment.size());
    report.last_line_break_missing = lines.last_line_break_missing;

    std::vector<std::optional<CustodyRecord>> parsed;
    parsed.reserve(lines.lines.size());
    std::vector<std::string> line_hashes;
    line_hashes.reserve(lines.lines.size());
    for (int i = 0; i < count; ++i) {
        parsed.push_back(parse_record(lines.lines[i], i + 1));
        // Unreadable lines are hashed as well, so that the list has one entry per line and heads
        // can index it by record number.
        line_hashes.push_back(parsed.back() ? parsed.back()->line_sha256
                                            : sha256_hex(lines.lines[i]));
    }
    if (count > 0) {
        report.head.records = count;
        report.head.sha256 = line_hashes.back();
    }

    // Holds the first problem only; after a break, later mismatches could simply follow from it.
    std::optional<std::pair<int, std::string>> broken;
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    std::map<std::string, std::size_t> key_index; // fingerprint -> report.keys
    std::map<std::string, std::string> user_key;  // user -> the key of their last record
    bool seen_signed = false;
    std::string expected_prev = CUSTODY_GENESIS_HASH;
    for (int i = 1; i <= count && !broken; ++i) {
        const auto &record = parsed[i - 1];
        const auto fail = [&](int line, std::string why) { broken.emplace(line, std::move(why)); };
        if (!record) {
            fail(i, "line " + n(i) + " is not a readable record (altered or damaged)");
            break;
        }
        if (record->seq != i) {
            const auto &next = i < count ? parsed[i] : std::nullopt;
            if (record->seq == i + 1 && next && next->seq == i)
                fail(i, "lines " + n(i) + " and " + n(i + 1) + " are in the wrong order");
            else if (record->seq > i)
                fail(i, record->seq == i + 1 ? "record " + n(i) + " is missing (line " + n(i) +
                                                   " holds record " + n(record->seq) + ")"
                                             : "records " + n(i) + " to " + n(record->seq - 1) +
                                                   " are missing (line " + n(i) + " holds record " +
                                                   n(record->seq) + ")");
            else
                fail(i, "line " + n(i) + " holds record " + n(record->seq) +
                            ", which belongs earlier (a line was moved or copied)");
            break;
        }
        // Logs may begin with unsigned records, but once one is signed all later ones must be.
        // Otherwise a signature could be removed from a line without being noticed here.
        if (record->signature.empty()) {
            if (seen_signed) {
                fail(i, "line " + n(i) + " is not signed, though the records before it are");
                break;
            }
            ++report.unsigned_records;
        } else {
            std::string public_key = record->public_key;
            // A key carried in the record must match the fingerprint the record names; only then
            // is it used for the signature and remembered for later lines.
            if (!public_key.empty() && ExaminerKey::fingerprint_of(public_key) != record->key) {
                fail(i, "line " + n(i) + " was altered (its public key is not the key it names)");
                break;
            }
            if (public_key.empty())
                if (const auto known = key_index.find(record->key); known != key_index.end())
                    public_key = report.keys[known->second].public_key;
            if (public_key.empty()) {
                fail(i, "line " + n(i) + " is signed by a key the log does not hold");
                break;
            }
            if (!ExaminerKey::verify(public_key, record->signed_text, record->signature)) {
                fail(i, "line " + n(i) + " was altered (its signature does not verify)");
                break;
            }
            seen_signed = true;
            // Maps the fingerprint to an index, not a pointer, because report.keys may move its
            // elements as it grows. For a known key emplace() changes nothing and returns the
            // existing entry.
            auto [at, added] = key_index.emplace(record->key, report.keys.size());
            if (added) {
                SignerKey signer;
                signer.fingerprint = record->key;
                signer.public_key = public_key;
                signer.first_line = i;
                report.keys.push_back(std::move(signer));
            }
            SignerKey &signer = report.keys[at->second];
            signer.last_line = i;
            ++signer.records;
            if (std::find(signer.users.begin(), signer.users.end(), record->user) ==
                signer.users.end())
                signer.users.push_back(record->user);
            if (const auto before = user_key.find(record->user);
                before != user_key.end() && before->second != record->key)
                report.key_changes.push_back("from line " + n(i) + " the records of " +
                                             record->user + " are signed by key " +
                                             record->key.substr(0, 16) + "..., before by key " +
                                             before->second.substr(0, 16) + "...");
            user_key[record->user] = record->key;
        }
        if (record->prev != expected_prev) {
            // Either the line before was changed after this one was written, or this line's
            // own link was. In the second case the line after this one no longer matches
            // either; in the first, only this link is off.
            if (i == 1) {
                fail(1, "line 1 was altered (it does not start the chain)");
                break;
            }
            const auto &next = i < count ? parsed[i] : std::nullopt;
            if (next && next->seq == i + 1 && next->prev != record->line_sha256)
                fail(i, "line " + n(i) + " was altered");
            else
                fail(i - 1, "line " + n(i - 1) + " was altered (line " + n(i) +
                                " records a different hash for it)");
            break;
        }
        expected_prev = record->line_sha256;
    }

    // The heads: the one beside the case, then those given. A log that signs its records keeps
    // one, so its absence is a finding too.
    if (beside) {
        HeadCheck check = check_head("the head beside the case", *beside, line_hashes);
        // A failed signature overrides even a matching hash, and since the head's numbers then
        // prove nothing, no line is named.
        if (!beside->signature_valid) {
            check.matches = false;
            check.bad_line = 0;
            check.problem = "the head beside the case was altered (its signature does not verify)";
        }
        report.heads.push_back(std::move(check));
    } else if (head_file || seen_signed) {
        HeadCheck check;
        check.source = "the head beside the case";
        check.problem = head_file ? "the head beside the case is not readable"
                                  : "the head beside the case is missing";
        report.heads.push_back(std::move(check));
    }
    for (const auto &[source, head] : heads) {
        HeadCheck check = check_head(source, head, line_hashes);
        // Heads without a public key, such as those read from typed text, have no signature to
        // check and are judged by number and hash alone.
        if (!head.public_key.empty() && !head.signature_valid) {
            check.matches = false;
            check.bad_line = 0;
            check.problem = source + " was altered (its signature does not verify)";
        }
        report.heads.push_back(std::move(check));
    }

    // A break in the chain takes precedence as the reported problem, because it points at the line
    // itself; the heads' findings stay in report.heads.
    if (broken) {
        report.status = ChainReport::Status::Broken;
        report.first_bad_line = broken->first;
        report.problem = std::move(broken->second);
        return report;
    }
    // Of the heads that do not match, the one that names the earliest record tells most (a
    // missing head file names none); every one is listed in `heads`.
    const HeadCheck *worst = nullptr;
    for (const HeadCheck &check : report.heads) {
        if (check.matches)
            continue;
        if (!worst ||
            (check.bad_line > 0 && (worst->bad_line == 0 || check.bad_line < worst->bad_line)))
            worst = &check;
    }
    if (worst) {
        report.status = ChainReport::Status::Broken;
        report.first_bad_line = worst->bad_line;
        report.problem = worst->problem;
        return report;
    }
    report.status = ChainReport::Status::Intact;
    return report;
}

HeadCheck CustodyLog::compare_head(const std::string &source, const CustodyHead &head) const
{
    // verify() adds the given heads last, so this head's result is at the back of the list. The
    // list is empty or ends in another source only when verify() returned early, and the fallback
    // below covers that.
    const ChainReport report = verify({{source, head}});
    if (!report.heads.empty() && report.heads.back().source == source)
        return report.heads.back();
    // No log to hold it against.
    HeadCheck check;
    check.source = source;
    check.head = head;
    check.bad_line = 1;
    check.problem =
        "there is no case log to hold " + source + " against (" + report.describe() + ")";
    return check;
}

std::optional<FileFingerprint>
CustodyLog::latest_fingerprint_in(const std::vector<CustodyRecord> &records,
                                  const std::string &path, const std::string &video_id)
{
    // Goes from newest to oldest, so the first match is the latest fingerprint.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!is_fingerprint_action(it->action))
            continue;
        const Json &d = it->details;
        const std::string sha = text_of(d, "sha256");
        if (sha.empty())
            continue;
        const std::string id = text_of(d, "video_id");
        const std::string recorded_path = text_of(d, "path");
        // When both sides have a video id, the id alone decides, so a file that has moved is still
        // found under its old path. The path is compared only when either id is missing.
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

// Reads and parses the whole log on every call; for many lookups, call read() once and pass its
// records to latest_fingerprint_in().
std::optional<FileFingerprint> CustodyLog::latest_fingerprint(const std::string &path,
                                                              const std::string &video_id) const
{
    return latest_fingerprint_in(read(), path, video_id);
}

std::optional<CustodyLog::Snapshot> CustodyLog::snapshot(std::string *error) const
{
    const auto fail = [&](std::string why) -> std::optional<Snapshot> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    // Shared lock: no append (which writes the head under the same lock) lands between the reads.
    LockedFile source(path_, O_RDONLY, LOCK_SH);
    if (source.fd() < 0)
        return fail(sys_error("Cannot open the case log", path_, source.error()));
    struct stat st
    {
    };
    if (::fstat(source.fd(), &st) != 0)
        return fail(sys_error("Cannot read the case log", path_, errno));
    Snapshot out;
    // The size cannot grow through append() while the shared lock is held, so this one buffer
    // takes the whole log.
    out.log.resize(static_cast<std::size_t>(st.st_size));
    if (!out.log.empty() && !pread_all(source.fd(), out.log.data(), out.log.size(), 0))
        return fail(sys_error("Cannot read the case log", path_, errno));
    std::error_code ec;
    // Looks at the name itself without following a link, so a link that leads nowhere counts as
    // present and goes on to the read instead of passing for a log without a head.
    if (fs::exists(fs::symlink_status(head_path(), ec))) {
        try {
            out.head = read_text_file(head_path(), MAX_HEAD_BYTES);
        } catch (const std::exception &e) {
            return fail(std::string("Cannot read the case log's head: ") + e.what());
        }
    }
    return out;
}

// Returns an empty text on success, also when there is nothing to carry or both paths are already
// the same log; any other text is the error to show.
std::string CustodyLog::carry_to(const std::string &new_project_path) const
{
    const std::string target = log_path_for(new_project_path);
    std::error_code ec;
    if (!exists())
        return {};
    // Compares the files themselves and not just their names, so a log reached by another path is
    // not moved aside and copied onto itself.
    if (fs::exists(target, ec) && fs::equivalent(path_, target, ec))
        return {};

    std::string error;
    std::optional<Snapshot> source = snapshot(&error);
    if (!source)
        return error;
    const std::string &content = source->log;

    if (fs::exists(target, ec)) {
        // The case file being replaced had a log of its own: evidence of another case, kept.
        const std::string aside = target + ".superseded-" + compact_utc_stamp();
        fs::rename(target, aside, ec);
        if (ec)
            return "Cannot move the existing case log '" + target + "' aside: " + ec.message();
        // Its head goes with it: it describes that log, not the one carried here.
        const std::string target_head = CustodyLog(target).head_path();
        if (fs::exists(target_head, ec))
            fs::rename(target_head, CustodyLog(aside).head_path(), ec);
        logger()->warn("Case log {} belonged to the case file being replaced; kept as {}", target,
                       aside);
    }
    // Only the log is copied, not its head. The append below links to the last carried line and
    // writes a new head for the target.
    if (std::string error = write_file_atomically(target, content); !error.empty())
        return "Cannot copy the case log: " + error;

    const Lines lines = split_lines(content);
    Json details = Json::object();
    const std::string_view suffix(CUSTODY_LOG_SUFFIX);
    const std::string from =
        path_.ends_with(suffix) ? path_.substr(0, path_.size() - suffix.size()) : path_;
    details["from"] = fs::absolute(from, ec).string();
    details["to"] = fs::absolute(new_project_path, ec).string();
    // The count covers complete lines only, while the hash covers every byte copied. With three
    // lines and a cut-off tail, the count is 3 and the hash includes the tail, which the append
    // below then repairs and notes.
    details["carried_records"] = static_cast<std::int64_t>(lines.complete.size());
    details["carried_sha256"] = sha256_hex(content);
    // Passes key_ on, so the copy is signed with the same key as this log; if none was given, the
    // user's own key is fetched.
    const AppendResult appended =
        CustodyLog(target, key_).append(custody_action::CASE_SAVED_AS, details);
    return appended.ok ? std::string() : appended.error;
}

} // namespace casemire
