/*
 * Computes SHA-256 digests with OpenSSL, either directly or on a worker thread. For the threaded
 * form the caller takes a block from acquire, fills it and hands it to submit; run hashes the
 * blocks in queue order and returns them to the free list for reuse. One mutex guards the queue,
 * free list and flags, and one condition variable signals all their changes.
 */
#include "vtcore/crypto/sha256.h"

#include <algorithm>

#include <openssl/evp.h>

#include "vtcore/error.h"

namespace vtcore::crypto {

struct Sha256::Impl
{
    EVP_MD_CTX *ctx = nullptr;
};

Sha256::Sha256()
    : d_(std::make_unique<Impl>())
{
    d_->ctx = EVP_MD_CTX_new();
    if (!d_->ctx || EVP_DigestInit_ex(d_->ctx, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 is not available");
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(d_->ctx);
}

void Sha256::update(std::string_view data)
{
    if (EVP_DigestUpdate(d_->ctx, data.data(), data.size()) != 1)
        throw Error("SHA-256 update failed");
}

// Finalises the context, so call it once, after the last update.
std::string Sha256::hex_digest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(d_->ctx, digest, &length) != 1)
        throw Error("SHA-256 digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 15]);
    }
    return out;
}

std::string Sha256::of(std::string_view data)
{
    Sha256 h;
    h.update(data);
    return h.hex_digest();
}

} // namespace vtcore::crypto

namespace vtcore::crypto {

// At least two blocks are allowed, so one can be filled while another is hashed.
BackgroundSha256::BackgroundSha256(std::size_t block_size, std::size_t max_blocks)
    : block_size_(block_size)
    , max_blocks_(std::max<std::size_t>(2, max_blocks))
{
    thread_ = std::thread([this] { run(); });
}

BackgroundSha256::~BackgroundSha256()
{
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::string BackgroundSha256::acquire()
{
    std::unique_lock lock(mutex_);
    // Blocks the producer once max_blocks_ blocks exist and none is free, which bounds memory when
    // hashing lags behind.
    changed_.wait(lock, [&] { return !free_.empty() || allocated_ < max_blocks_; });
    if (!free_.empty()) {
        std::string block = std::move(free_.back());
        free_.pop_back();
        block.clear();
        return block;
    }
    ++allocated_;
    lock.unlock();
    std::string block;
    block.reserve(block_size_);
    return block;
}

void BackgroundSha256::submit(std::string block)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(block));
    }
    changed_.notify_all();
}

std::string BackgroundSha256::hex_digest()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
    return hash_.hex_digest();
}

void BackgroundSha256::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || finishing_; });
        // Tests the queue, not finishing_, so blocks still queued at destruction are hashed before
        // the thread ends.
        if (queue_.empty())
            return;
        std::string block = std::move(queue_.front());
        queue_.pop_front();
        // Set before unlocking; otherwise hex_digest could see an empty queue and finalise while
        // this block is still being hashed.
        busy_ = true;
        lock.unlock();
        hash_.update(block);
        lock.lock();
        busy_ = false;
        free_.push_back(std::move(block));
        changed_.notify_all();
    }
}

} // namespace vtcore::crypto
