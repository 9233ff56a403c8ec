/*
 * Loads the user's Ed25519 private key, creating its file on first use, and signs and verifies
 * messages through OpenSSL. The per-user lookup caches keys by path and relies on the loader,
 * which opens the file, checks the open descriptor, parses the PEM and builds an object whose
 * constructor derives the public key and its fingerprint. Signing needs that loaded object, while
 * verifying and fingerprinting work from raw public key bytes alone. The base64 pair at the end
 * carries such bytes as text and accepts one spelling for each value.
 */
#include "core/examiner_key.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fingerprint.h"
#include "core/json_format.h"
#include "core/settings.h"
#include "utils/logging.h"

namespace casemire {
namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("core.examiner_key");
    return l;
}

constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;
// A PEM of an Ed25519 key is about 120 bytes; anything far larger is not one.
constexpr std::size_t MAX_KEY_FILE_BYTES = 16 * 1024;

// Takes the error number as an argument because calls made after the failure, such as close() or
// unlink(), may overwrite errno.
std::string errno_text(const std::string &what, const std::string &path, int err)
{
    return what + " '" + path + "': " + std::strerror(err);
}

// The deleters tie OpenSSL objects to their scope, so the early returns below do not leak them.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// A new key as PKCS#8 PEM text.
std::optional<std::string> generate_pem()
{
    EVP_PKEY *raw = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // The chain stops at the first failing step. The context is freed either way, and `raw` gets
    // its owner before the result is tested, so no path leaves the key behind.
    const bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
    EVP_PKEY_CTX_free(ctx);
    const PkeyPtr key(raw);
    if (!made || !key)
        return std::nullopt;
    const std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    // With no cipher or password the PEM is written unencrypted; access to it rests on the file
    // mode 0600.
    if (!out ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    char *data = nullptr;
    // `data` points into the buffer of the BIO, so the text has to be copied out before `out` is
    // destroyed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::optional<std::string>(std::string(data, static_cast<std::size_t>(size)))
                    : std::nullopt;
}

bool write_all(int fd, std::string_view data)
{
    // write() may take only part of the data, so the view is advanced by what was accepted. An
    // interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
    // spinning.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates the key file whole or not at all. A key another process created first is kept: the
// new one is linked into place only when no file is there (link() never replaces).
std::string create_key_file(const std::string &path)
{
    const fs::path target(path);
    std::error_code ec;
    // Only a folder made here is narrowed to its owner; one that already exists keeps its mode.
    if (target.has_parent_path() && !fs::exists(target.parent_path(), ec)) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return "Cannot create the folder of the examiner key '" +
                   target.parent_path().string() + "': " + ec.message();
        ::chmod(target.parent_path().c_str(), 0700);
    }
    const std::optional<std::string> pem = generate_pem();
    if (!pem)
        return "Cannot generate an Ed25519 key (libcrypto)";
    // The temporary file sits beside the target because link() cannot cross file systems. The
    // process id and random number keep concurrent creators apart, and O_EXCL below fails on a
    // name already taken.
    std::random_device random;
    const std::string tmp =
        path + "." + std::to_string(::getpid()) + "-" + std::to_string(random()) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno_text("Cannot create", tmp, errno);
    // Synced before it is linked, so that a crash cannot leave the final name on a file whose
    // content never reached the disk.
    const bool written = write_all(fd, *pem) && ::fsync(fd) == 0;
    const int write_error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return errno_text("Cannot write", tmp, write_error);
    }
    // After linking, the unlink removes just the temporary name. EEXIST counts as success: another
    // process was first, and load_or_create then reads that key instead of the one generated here.
    const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
    const int link_error = errno;
    ::unlink(tmp.c_str());
    if (!linked && link_error != EEXIST)
        return errno_text("Cannot create", path, link_error);
    const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
    // Syncing the folder makes the new name itself durable. This is best effort, and a failure
    // does not undo the key.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (linked)
        logger()->info("Created the examiner key {}", path);
    // An empty string means success, including when another process's key was kept.
    return {};
}

} // namespace

struct ExaminerKey::Key
{
    PkeyPtr pkey;
};

ExaminerKey::ExaminerKey(std::string path, std::unique_ptr<Key> key)
    : path_(std::move(path))
    , key_(std::move(key))
{
    // A constructor has no return value to report failure with, so public_key_ is filled only when
    // exactly 32 bytes come back; load_or_create turns down an object whose public key is empty.
    std::string raw(PUBLIC_KEY_BYTES, '\0');
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey.get(), reinterpret_cast<unsigned char *>(raw.data()),
                                    &size) == 1 &&
        size == PUBLIC_KEY_BYTES)
        public_key_ = std::move(raw);
    fingerprint_ = fingerprint_of(public_key_);
}

// Defaulted here, where Key is a complete type, as its unique_ptr needs in order to delete it.
ExaminerKey::~ExaminerKey() = default;

std::shared_ptr<const ExaminerKey> ExaminerKey::load_or_create(const std::string &path,
                                                               std::string *error)
{
    // Logs the reason, hands it to the caller if asked for, and yields null, so each check below
    // ends in a single return.
    const auto fail = [&](std::string why) -> std::shared_ptr<const ExaminerKey> {
        logger()->error("{}", why);
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting on a FIFO, which the regular-file check then turns down.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    // Only a missing file leads to a new key. Other failures, such as denied permission, are
    // reported, so an existing key is not mistaken for an absent one. The second open leads into
    // the same checks, as the file may come from another process.
    if (fd < 0 && errno == ENOENT) {
        if (std::string why = create_key_file(path); !why.empty())
            return fail(why);
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0)
        return fail(errno_text("Cannot open the examiner key", path, errno));
    // Closes the descriptor on each of the returns that follow.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st
    {
    };
    // The checks ask the open descriptor, not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        return fail(errno_text("Cannot read the examiner key", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail("The examiner key '" + path + "' is not a regular file");
    if (st.st_uid != ::geteuid())
        return fail("The examiner key '" + path + "' belongs to another user");
    // The mask covers the group and other bits: mode 0640 leaves 040 and is narrowed, 0600 leaves
    // 0 and passes.
    if ((st.st_mode & 077) != 0) {
        // A private key others can read is no longer the examiner's alone; it is narrowed, and
        // said, rather than refused (which would leave every record of the case log unwritten).
        ::fchmod(fd, 0600);
        logger()->warn("The examiner key {} could be read by others (mode {:o}); narrowed to 0600",
                       path, st.st_mode & 0777);
    }
    std::string pem;
    try {
        // A JsonError is caught here so that callers get null and a reason, as for the other
        // failures.
        pem = read_open_file(fd, path, MAX_KEY_FILE_BYTES);
    } catch (const JsonError &e) {
        return fail(std::string("The examiner key cannot be read: ") + e.what());
    }
    // BIO_new_mem_buf does not copy, so `pem` must stay alive and unchanged while `in` is read.
    const std::unique_ptr<BIO, BioFree> in(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr pkey(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // PEM can hold other kinds of key, such as RSA, which parse well but do not fit the fixed key
    // and signature sizes used here.
    if (!pkey || EVP_PKEY_id(pkey.get()) != EVP_PKEY_ED25519)
        return fail("The examiner key '" + path + "' is not an Ed25519 private key");
    auto key = std::make_unique<Key>();
    key->pkey = std::move(pkey);
    std::shared_ptr<const ExaminerKey> loaded(new ExaminerKey(path, std::move(key)));
    if (loaded->public_key().empty())
        return fail("The examiner key '" + path + "' has no public key");
    return loaded;
}

std::string ExaminerKey::default_path()
{
    // The key lies beside the settings file, so another configuration path means another key;
    // for_user asks for the path on each call and caches by it.
    return (Settings::_get_config_path().parent_path() / EXAMINER_KEY_FILE).string();
}

std::shared_ptr<const ExaminerKey> ExaminerKey::for_user(std::string *error)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const ExaminerKey>> loaded;
    const std::string path = default_path();
    // Held during loading too, so threads asking at the same time share one object instead of each
    // loading the file.
    std::lock_guard lock(mutex);
    if (const auto it = loaded.find(path); it != loaded.end())
        return it->second;
    auto key = load_or_create(path, error);
    // Failures are not cached: the next call tries again, and can succeed once the cause is gone.
    if (key)
        loaded[path] = key;
    return key;
}

std::string ExaminerKey::sign(std::string_view message) const
{
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::string signature(SIGNATURE_BYTES, '\0');
    std::size_t size = signature.size();
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call. `size` goes in as the capacity and comes back as the length written; a failure gives
    // an empty string.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1)
        return {};
    signature.resize(size);
    return signature;
}

std::string ExaminerKey::public_key_base64() const
{
    return base64_encode(public_key_);
}

bool ExaminerKey::verify(std::string_view public_key, std::string_view message,
                         std::string_view signature)
{
    // Ed25519 lengths are fixed, so other sizes are turned down before OpenSSL is called.
    // Malformed input, a library failure and a wrong signature all give the same false.
    if (public_key.size() != PUBLIC_KEY_BYTES || signature.size() != SIGNATURE_BYTES)
        return false;
    const PkeyPtr key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(public_key.data()),
        public_key.size()));
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    return key && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char *>(message.data()),
                            message.size()) == 1;
}

std::string ExaminerKey::fingerprint_of(std::string_view public_key)
{
    // Hashes the raw bytes; hashing the base64 text would give a different fingerprint.
    return sha256_hex(public_key);
}

// ---- base64 ------------------------------------------------------------------------------------

namespace {
constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the BASE64 table: 'b' gives 27 and '0' gives 52. The padding sign gives -1 like
// any foreign character, so base64_decode has to deal with padding before it calls this.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

std::string base64_encode(std::string_view data)
{
    std::string out;
    // Rounds up to whole groups of three bytes: a 32-byte key takes 34 / 3 * 4 = 44 characters, a
    // 64-byte signature 88.
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t left = data.size() - i;
        // The cast to unsigned char keeps bytes above 0x7F from being sign-extended over the rest
        // of the block. The single byte "M" (0x4D) gives the values 19 and 16 and becomes "TQ==".
        std::uint32_t block = static_cast<unsigned char>(data[i]) << 16;
        if (left > 1)
            block |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (left > 2)
            block |= static_cast<unsigned char>(data[i + 2]);
        out.push_back(BASE64[(block >> 18) & 63]);
        out.push_back(BASE64[(block >> 12) & 63]);
        out.push_back(left > 1 ? BASE64[(block >> 6) & 63] : '=');
        out.push_back(left > 2 ? BASE64[block & 63] : '=');
    }
    return out;
}

// Empty text decodes to an empty string, which differs from the nullopt of a failure. "TR==" would
// also yield "M", but that encodes as "TQ==", so the final comparison refuses it.
std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is recognised only in the last group; an equals sign elsewhere reaches
        // base64_value and fails the decoding.
        const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        std::uint32_t block = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded places add zero bits, so the block is always 24 bits wide and the shifts
            // below hold. Two pads leave one byte to write, one pad leaves two.
            const int v = k >= 4 - pad ? 0 : base64_value(text[i + k]);
            if (v < 0)
                return std::nullopt;
            block = (block << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>((block >> 16) & 0xFF));
        if (pad < 2)
            out.push_back(static_cast<char>((block >> 8) & 0xFF));
        if (pad < 1)
            out.push_back(static_cast<char>(block & 0xFF));
    }
    // Only the canonical form: what base64_encode would write for these bytes.
    if (base64_encode(out) != text)
        return std::nullopt;
    return out;
}

} // namespace casemire
