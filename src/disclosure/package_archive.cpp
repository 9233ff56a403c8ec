/*
 * Packs a package folder into a stored ZIP and unpacks a ZIP or tar, both through libarchive.
 * Writing lists the folder first, then streams the files through one buffer into libarchive, whose
 * output returns to a callback that writes and hashes it; the archive keeps a temporary name until
 * it is closed and flushed. Unpacking walks the entries once: an entry that must not be unpacked
 * goes into `refused` and is passed over, while a read or write failure part way ends the run with
 * `error`. Both functions report failure through their result structs, with `ok` set only at the
 * very end.
 */
#include "disclosure/package_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fingerprint.h"
#include "core/identity.h"
#include "core/unique_fd.h"
#include "disclosure/manifest.h"

namespace casemire::disclosure {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK = 1 << 20;

struct ArchiveDeleter
{
    void operator()(archive *a) const
    {
        if (a)
            archive_free(a); // closes it first when still open
    }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Loops because write() may take only part of the data or be interrupted by a signal. A return of
// 0 counts as failure too, since retrying it could loop for ever. On false, part of the data may
// already be in the file.
bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// libarchive's error text may be null, which must not be added to a std::string.
std::string archive_error(archive *a, const std::string &what)
{
    const char *text = archive_error_string(a);
    return what + ": " + (text ? text : "unknown error");
}

// The regular files under `folder`, relative, sorted; anything else is an error.
std::vector<std::string> files_under(const fs::path &folder, std::string &error)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the entry itself, so a link is not taken for the file or folder
        // it points to.
        const auto status = it->symlink_status(ec);
        if (ec)
            break;
        // Folders are not listed themselves, so an empty folder leaves no trace in the archive.
        if (fs::is_directory(status))
            continue;
        const std::string rel = fs::relative(it->path(), folder, ec).generic_string();
        if (!fs::is_regular_file(status)) {
            error = "'" + rel + "' is not a regular file";
            return {};
        }
        files.push_back(rel);
    }
    if (ec)
        error = "cannot list '" + folder.string() + "': " + ec.message();
    // Directory order depends on the file system; sorting gives the entries a fixed order.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

ArchiveResult write_package_archive(const std::string &folder, const std::string &archive_path,
                                    std::stop_token stop, const ArchiveProgress &progress)
{
    ArchiveResult result;
    std::error_code ec;
    // symlink_status makes a dangling link at the target count as existing. This is only an early
    // answer before the long work; the link() at the end is what decides.
    if (fs::exists(fs::symlink_status(archive_path, ec))) {
        result.error = "'" + archive_path +
                       "' exists already; an archive is never written over "
                       "another file";
        return result;
    }
    const fs::path root = fs::path(folder);
    const std::string top = root.filename().string();
    std::vector<std::string> files = files_under(root, result.error);
    if (!result.error.empty())
        return result;
    // The total only serves the progress callback; the size reported in the result is counted in
    // the sink.
    std::int64_t total = 0;
    for (const std::string &f : files)
        total += static_cast<std::int64_t>(fs::file_size(root / f, ec));

    const fs::path target(archive_path);
    // The temporary file lies in the target's own folder because link() cannot cross file systems.
    // The random part keeps two runs for the same target apart.
    const std::string temporary =
        (target.parent_path() / ("." + target.filename().string() + ".part-" + new_uuid()))
            .string();
    const auto discard = [&] { fs::remove(temporary, ec); };

    // The archive goes through our own descriptor, so that its hash is taken as it is written.
    struct Sink
    {
        int fd = -1;
        Sha256 hash;
        std::int64_t bytes = 0;
    } sink;
    // O_EXCL refuses a file already at the temporary name. `sink` and `out` are declared before
    // the archive handle, so they are destroyed after it: freeing a still open archive may call
    // the write callback, which needs both.
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        result.error = "Cannot write '" + archive_path + "': " + std::strerror(errno);
        return result;
    }
    sink.fd = out.get();
    const auto write_callback = [](archive *, void *data, const void *buffer,
                                   size_t size) -> la_ssize_t {
        // Bytes are hashed and counted only once they are written in full. The archive is written
        // strictly in sequence, so the running hash is that of the finished file; -1 tells
        // libarchive that the write failed.
        auto *s = static_cast<Sink *>(data);
        if (!write_all(s->fd, static_cast<const char *>(buffer), size))
            return -1;
        s->hash.update(buffer, size);
        s->bytes += static_cast<std::int64_t>(size);
        return static_cast<la_ssize_t>(size);
    };
    ArchivePtr a(archive_write_new());
    if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_store(a.get()) != ARCHIVE_OK ||
        // Every block goes out whole, not padded to a tape's block size.
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
        result.error = "cannot start a ZIP archive";
        discard();
        return result;
    }
    if (archive_write_open(a.get(), &sink, nullptr, write_callback, nullptr) != ARCHIVE_OK) {
        result.error = archive_error(a.get(), "Cannot write '" + archive_path + "'");
        discard();
        return result;
    }
    std::string buffer(BLOCK, '\0');
    std::int64_t done = 0;
    for (const std::string &rel : files) {
        const fs::path source = root / rel;
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st
        {
        };
        // The file may have been replaced since it was listed, so it is checked again: O_NOFOLLOW
        // refuses a link, and fstat describes the very file that was opened.
        if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            result.error = "Cannot read '" + source.string() + "': " + std::strerror(errno);
            discard();
            return result;
        }
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        // For the folder "/work/pkg" and the file "clips/a.mp4" the entry is named
        // "pkg/clips/a.mp4"; unpacking finds that single top folder again and returns it as
        // `root`.
        archive_entry_set_pathname(entry.get(), (top + "/" + rel).c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size must be known before the header is written. It also caps the entry's data.
        archive_entry_set_size(entry.get(), st.st_size);
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            result.error = archive_error(a.get(), "Cannot add '" + rel + "'");
            discard();
            return result;
        }
        for (;;) {
            // Cancelling is noticed between blocks, so at most one block of 1 MiB is still handled
            // after the request.
            if (stop.stop_requested()) {
                result.cancelled = true;
                a.reset();
                discard();
                return result;
            }
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result.error = "Cannot read '" + source.string() + "': " + std::strerror(errno);
                discard();
                return result;
            }
            if (n == 0)
                break;
            // A short count is a failure as well: a file that grew after fstat offers more bytes
            // than its header announced, and the surplus is not accepted.
            if (archive_write_data(a.get(), buffer.data(), static_cast<std::size_t>(n)) != n) {
                result.error = archive_error(a.get(), "Cannot write '" + archive_path + "'");
                discard();
                return result;
            }
            done += n;
            if (progress)
                progress(done, total);
        }
    }
    // Closing writes the ZIP's central directory, so the sink's hash and byte count are final only
    // after this.
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        result.error = archive_error(a.get(), "Cannot finish '" + archive_path + "'");
        discard();
        return result;
    }
    a.reset();
    // Durable before it takes its name, and never over a file that appeared meanwhile.
    if (::fsync(out.get()) != 0) {
        result.error = "Cannot flush '" + archive_path + "': " + std::strerror(errno);
        discard();
        return result;
    }
    // link() fails when the target name exists, where a rename would silently replace it. The
    // finished file then has two names for a moment, and discard() removes the temporary one.
    if (::link(temporary.c_str(), archive_path.c_str()) != 0) {
        result.error = "Cannot name the archive '" + archive_path + "': " + std::strerror(errno);
        discard();
        return result;
    }
    discard();
    result.ok = true;
    result.bytes = sink.bytes;
    result.sha256 = sink.hash.hex_digest();
    return result;
}

ExtractResult extract_package_archive(const std::string &archive_path, const std::string &into)
{
    ExtractResult result;
    ArchivePtr a(archive_read_new());
    if (!a) {
        result.error = "cannot read archives";
        return result;
    }
    archive_read_support_format_zip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), BLOCK) != ARCHIVE_OK) {
        result.error = archive_error(a.get(), "Cannot open the archive '" + archive_path + "'");
        return result;
    }
    const fs::path base(into);
    std::error_code ec;
    std::vector<std::string> tops;
    archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            result.error = archive_error(a.get(), "The archive cannot be read");
            return result;
        }
        const char *raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        const auto type = archive_entry_filetype(entry);
        const bool is_dir = type == AE_IFDIR;
        // Archives usually store a folder as "pkg/clips/". The trailing slash would read as an
        // empty last component, which the path check refuses.
        while (is_dir && !name.empty() && name.back() == '/')
            name.pop_back();
        if (!is_safe_package_path(name)) {
            result.refused.emplace_back(name, "its path leads outside the package");
            continue;
        }
        if (!is_dir && type != AE_IFREG) {
            result.refused.emplace_back(name, "it is not a plain file (a link or a device)");
            continue;
        }
        // The first component of each accepted entry is collected: "pkg/clips/a.mp4" gives "pkg",
        // and a file at the top level gives its own name.
        const std::string top = name.substr(0, name.find('/'));
        if (std::find(tops.begin(), tops.end(), top) == tops.end())
            tops.push_back(top);
        // Folders are made one level at a time, never through a link (none is ever unpacked).
        const fs::path target = base / name;
        fs::create_directories(is_dir ? target : target.parent_path(), ec);
        if (ec) {
            result.refused.emplace_back(name, "its folder cannot be made: " + ec.message());
            continue;
        }
        if (is_dir)
            continue;
        // O_EXCL makes the first entry of a name win; a repeated one is refused and does not
        // overwrite it.
        UniqueFd out(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) {
            result.refused.emplace_back(name, errno == EEXIST ? "it appears twice in the archive"
                                                              : std::strerror(errno));
            continue;
        }
        const void *block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t written = 0;
        for (;;) {
            const int r = archive_read_data_block(a.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF)
                break;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                result.error =
                    archive_error(a.get(), "The archive's entry '" + name + "' cannot be read");
                return result;
            }
            // Sparse entries leave holes: the data goes where the archive says.
            if (offset != written && ::lseek(out.get(), offset, SEEK_SET) < 0) {
                result.error = "Cannot unpack '" + name + "': " + std::strerror(errno);
                return result;
            }
            if (!write_all(out.get(), static_cast<const char *>(block), size)) {
                result.error = "Cannot unpack '" + name + "': " + std::strerror(errno);
                return result;
            }
            // `written` is the file position after this block; the next block needs a seek only if
            // its offset differs.
            written = offset + static_cast<la_int64_t>(size);
        }
        // A hole at the end of a file has no data block after it. If an entry of 10 bytes delivers
        // only the first 4, the file is extended here to 10.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > written &&
            ::ftruncate(out.get(), archive_entry_size(entry)) != 0) {
            result.error = "Cannot unpack '" + name + "': " + std::strerror(errno);
            return result;
        }
    }
    // Refused entries do not clear `ok`; the caller has to look at `refused` as well.
    result.ok = true;
    // With more than one top entry, or a lone top-level file, the package is taken to lie directly
    // in `into`.
    const bool one_folder = tops.size() == 1 && fs::is_directory(base / tops.front(), ec) &&
                            !fs::exists(base / MANIFEST_FILE, ec);
    result.root = one_folder ? (base / tops.front()).string() : base.string();
    return result;
}

} // namespace casemire::disclosure
