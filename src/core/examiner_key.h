#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace casemire {

// The file name of the examiner's key in the user's configuration folder (beside settings.json).
inline constexpr const char *EXAMINER_KEY_FILE = "examiner_ed25519.pem";

// The examiner's own Ed25519 signing key (OpenSSL's libcrypto): the case log's records are
// signed with it, so a log whose records were changed and whose chain was computed again by
// someone without this key no longer verifies. The private key is a PKCS#8 PEM file, readable
// by `openssl pkey`, of mode 0600 in the user's configuration folder; it is created on first use.
// Immutable once loaded, so one object may sign on several threads at once.
class ExaminerKey
{
public:
    ~ExaminerKey();
    ExaminerKey(const ExaminerKey &) = delete;
    ExaminerKey &operator=(const ExaminerKey &) = delete;

    // Loads the key at `path`, or creates it there when no file is there yet (its folder with
    // mode 0700, the file with 0600; two processes creating it at once end up with the same
    // key). A key file others may read is narrowed to 0600; one owned by another user, or that
    // is not a regular file, is refused. Null, and the reason in `error`, on failure.
    static std::shared_ptr<const ExaminerKey> load_or_create(const std::string &path,
                                                             std::string *error = nullptr);
    // The key of the user running the program, at default_path(); loaded once per path.
    static std::shared_ptr<const ExaminerKey> for_user(std::string *error = nullptr);
    // <configuration folder>/EXAMINER_KEY_FILE (~/.config/vtcasemire on Linux).
    static std::string default_path();

    // The 64-byte Ed25519 signature of `message`.
    std::string sign(std::string_view message) const;
    // The raw 32-byte public key, and the same in base64.
    const std::string &public_key() const { return public_key_; }
    std::string public_key_base64() const;
    // SHA-256 of the raw public key, 64 lower-case hex digits: how the key is named in the case
    // log and in reports (`openssl pkey -in KEY -pubout -outform DER | tail -c 32 | sha256sum`).
    const std::string &fingerprint() const { return fingerprint_; }
    const std::string &path() const { return path_; }

    // Whether `signature` is the Ed25519 signature of `message` by the raw 32-byte
    // `public_key`.
    static bool verify(std::string_view public_key, std::string_view message,
                       std::string_view signature);
    static std::string fingerprint_of(std::string_view public_key);

private:
    struct Key;
    ExaminerKey(std::string path, std::unique_ptr<Key> key);

    std::string path_;
    std::unique_ptr<Key> key_;
    std::string public_key_;
    std::string fingerprint_;
};

// Standard base64 with padding, as the case log writes keys and signatures.
std::string base64_encode(std::string_view data);
// Absent when `text` is not base64 in that form.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace casemire
