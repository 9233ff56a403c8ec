#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vtcore::crypto {

// SHA-256 fed chunk by chunk, so a download is hashed while it streams to disk.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(std::string_view data);
    // Lower-case hexadecimal digest; the object must not be updated afterwards.
    std::string hex_digest();

    static std::string of(std::string_view data);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace vtcore::crypto

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vtcore::crypto {

// SHA-256 of a stream computed on a thread of its own, so hashing a download overlaps with
// receiving and writing it. Blocks are handed over whole; at most `max_blocks` exist at once, so
// memory stays bounded whatever the stream's length. One producer thread.
class BackgroundSha256
{
public:
    explicit BackgroundSha256(std::size_t block_size, std::size_t max_blocks = 4);
    // Joins the hashing thread (also when hex_digest was never called).
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256 &) = delete;
    BackgroundSha256 &operator=(const BackgroundSha256 &) = delete;

    // An empty block with room for block_size bytes; waits while every block is in use.
    std::string acquire();
    // Queues a filled block for hashing (in submission order).
    void submit(std::string block);
    // Waits for every queued block and returns the lower-case hexadecimal digest. Once only.
    std::string hex_digest();

private:
    void run();

    const std::size_t block_size_;
    const std::size_t max_blocks_;
    Sha256 hash_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::vector<std::string> free_;
    std::size_t allocated_ = 0;
    bool finishing_ = false;
    bool busy_ = false;
    std::thread thread_;
};

} // namespace vtcore::crypto
