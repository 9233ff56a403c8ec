/*
 * Computes SHA-256 digests of data in memory and of whole files, and ties a file's digest to its
 * size and modification time. fingerprint_file feeds an open file piece by piece into a Sha256
 * object and compares the file's state before and after the reading. stat_file gives size and time
 * in the same form without hashing, so its result can be compared directly with a recorded
 * fingerprint.
 */
#include "core/fingerprint.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <date/date.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace casemire {

namespace {

std::string to_hex(const unsigned char *bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

// stat_file and fingerprint_file both build their times here, so equal times are equal as text.
FileStat stat_of(const struct stat &st)
{
    return {static_cast<std::int64_t>(st.st_size),
            format_file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

} // namespace

struct Sha256::State
{
    EVP_MD_CTX *ctx = nullptr;
};

Sha256::Sha256()
    : state_(std::make_unique<State>())
{
    state_->ctx = EVP_MD_CTX_new();
    // Allocation failure of a few hundred bytes leaves nothing sensible to do but stop.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        std::abort();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(state_->ctx);
}

void Sha256::update(const void *data, std::size_t size)
{
    // An empty view may carry a null pointer; with size 0 it never reaches OpenSSL.
    if (size > 0)
        EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::hex_digest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &length);
    // A finalised context takes no more data until it is initialised again. A second call without
    // an update in between returns the digest of empty input.
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
    return to_hex(digest, length);
}

std::string sha256_hex(std::string_view data)
{
    Sha256 hash;
    hash.update(data);
    return hash.hex_digest();
}

std::string format_file_time(std::int64_t seconds, std::int64_t nanoseconds)
{
    namespace chrono = std::chrono;
    const chrono::sys_time<chrono::nanoseconds> at{chrono::seconds(seconds) +
                                                   chrono::nanoseconds(nanoseconds)};
    // At nanosecond precision %T prints nine decimals: 1 s and 500000000 ns give
    // "1970-01-01T00:00:01.500000000", while 1 s and 0 ns end in ".000000000", which is cut off
    // below.
    std::string text = date::format("%FT%T", at);
    static constexpr std::string_view whole = ".000000000";
    if (text.size() > whole.size() &&
        text.compare(text.size() - whole.size(), whole.size(), whole) == 0)
        text.resize(text.size() - whole.size());
    text.push_back('Z');
    return text;
}

std::optional<FileStat> stat_file(const std::string &path)
{
    struct stat st
    {
    };
    // stat follows symbolic links, so a link to a regular file counts as that file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return stat_of(st);
}

FingerprintResult fingerprint_file(const std::string &path, std::stop_token stop,
                                   const HashProgress &progress)
{
    FingerprintResult result;
    result.fingerprint.path = path;
    auto fail = [&](std::string why) {
        result.status = FingerprintResult::Status::Failed;
        result.error = std::move(why);
        return result;
    };

    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return fail(errno_text(errno));
    struct stat before
    {
    };
    if (::fstat(file.get(), &before) != 0)
        return fail(errno_text(errno));
    if (!S_ISREG(before.st_mode))
        return fail("not a regular file");
    // The kernel reads ahead further when it knows the file is read once from start to end.
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::int64_t total = before.st_size;
    std::vector<char> buffer(FINGERPRINT_CHUNK_BYTES);
    Sha256 hash;
    std::int64_t done = 0;
    // Reported before the first read, so an empty file still gets one call, with a total of 0.
    if (progress)
        progress(0, total);
    for (;;) {
        // Checked before the read that finds the end too, so a stop requested after the last chunk
        // still gives Cancelled.
        if (stop.stop_requested()) {
            result.status = FingerprintResult::Status::Cancelled;
            return result;
        }
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data came; the retry passes the stop check
            // again.
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        if (n == 0)
            break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        done += n;
        if (progress)
            progress(done, total);
    }

    // A file written to while we read it has no single state the digest could stand for.
    struct stat after
    {
    };
    if (::fstat(file.get(), &after) != 0)
        return fail(errno_text(errno));
    const FileStat at_start = stat_of(before);
    const FileStat at_end = stat_of(after);
    // Comparing the byte count as well catches a read that ended early or ran past the size seen
    // at the start.
    if (at_start != at_end || done != total)
        return fail("the file changed while it was being fingerprinted");

    result.status = FingerprintResult::Status::Ok;
    result.fingerprint.size = at_end.size;
    result.fingerprint.mtime = at_end.mtime;
    result.fingerprint.sha256 = hash.hex_digest();
    return result;
}

} // namespace casemire
