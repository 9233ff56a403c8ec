#include "vtcore/crypto/sha256.h"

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
