#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace casemire {

// Bytes read per step while hashing a file: large enough that the digest, not the system call,
// sets the pace; small enough that a cancel request is seen within a few milliseconds.
inline constexpr std::size_t FINGERPRINT_CHUNK_BYTES = 1 << 20;

// Size and modification time of a file: the cheap check against a recorded fingerprint.
struct FileStat
{
    std::int64_t size = 0;
    // UTC, nanoseconds: "2025-03-01T14:05:09.123456789Z" ("...T14:05:09Z" when whole).
    std::string mtime;

    bool operator==(const FileStat &) const = default;
};

// What a file was when it was hashed.
struct FileFingerprint
{
    std::string path;
    std::int64_t size = 0;
    std::string mtime;
    std::string sha256; // 64 lower-case hex digits

    FileStat stat() const { return {size, mtime}; }
};

struct FingerprintResult
{
    enum class Status { Ok, Cancelled, Failed };

    Status status = Status::Failed;
    FileFingerprint fingerprint; // path always set; the rest only when Ok
    std::string error;           // why it failed; empty otherwise

    bool ok() const { return status == Status::Ok; }
    bool cancelled() const { return status == Status::Cancelled; }
};

// Called after each chunk with the bytes hashed so far and the file's size.
using HashProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Incremental SHA-256 through OpenSSL's EVP interface, for data that arrives in pieces (a
// recorder download hashed as it is written). Not copyable; one object per stream.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The digest as 64 lower-case hex digits; the object starts over afterwards.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of a text as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// Size and modification time of a regular file; absent when it is missing or not a regular file.
std::optional<FileStat> stat_file(const std::string &path);

// Formats a modification time (seconds and nanoseconds since the epoch) the way FileStat holds it.
std::string format_file_time(std::int64_t seconds, std::int64_t nanoseconds);

// Hashes a whole file. Runs on the caller's thread: call it from a worker. Stops with Cancelled
// soon after `stop` is requested (checked between chunks). Fails when the file cannot be read
// or its size or modification time changed while it was being read (the digest would then
// describe no state the file ever had on disk).
FingerprintResult fingerprint_file(const std::string &path, std::stop_token stop = {},
                                   const HashProgress &progress = {});

} // namespace casemire
