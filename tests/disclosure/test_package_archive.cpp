// What the verifier does with input it did not make: archives whose entries lead outside the
// folder they are unpacked into, links, repeated names; manifests naming paths outside the
// package; a file that is no package at all. Nothing is written outside, nothing crashes, each is
// named, and bad input exits 2.

#include <filesystem>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "core/fingerprint.h"
#include "disclosure/manifest.h"
#include "disclosure/package_archive.h"
#include "disclosure/package_verifier.h"
#include "support/test_support.h"

namespace casemire::disclosure {
namespace {

namespace fs = std::filesystem;

// Builds archives and manifests that break the package rules, then checks how unpacking, verifying
// and parsing respond. write_tar stores each Entry's name exactly as given, and refused looks that
// same name up in the result of an extraction. Every test that touches the disk works in its own
// temporary folder, so a file that got out of the target folder can be looked for there. The
// manifest tests stay in memory: they write a Manifest to text and parse it back.
struct Entry
{
    std::string name;
    // Ignored for a link, which is stored without a body.
    std::string data;
    std::string link; // a symbolic link to this target when not empty
};

// A tar archive written entry by entry, hostile names and all.
void write_tar(const fs::path &path, const std::vector<Entry> &entries)
{
    archive *a = archive_write_new();
    // The format has to be chosen before the archive is opened, as opening starts the writer for
    // that format.
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Entry &e : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (e.link.empty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size goes into the header ahead of the data, so it must be set before the header
            // is written; libarchive takes no more bytes than it announces.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
        }
        archive_entry_set_perm(entry, 0644);
        archive_write_header(a, entry);
        if (e.link.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive, so the file is complete when a test goes on to read
    // it.
    archive_write_close(a);
    archive_write_free(a);
}

// Compares with the name as stored in the archive, not a cleaned-up path. It tells that some entry
// of that name was refused, not which one or how many.
bool refused(const ExtractResult &r, const std::string &name)
{
    for (const auto &[entry, reason] : r.refused)
        if (entry == name)
            return true;
    return false;
}

TEST(PackageArchive, EntriesLeadingOutsideOrLinksAreNeverUnpacked)
{
    test::TempDir dir;
    // One level below the temporary folder on purpose: from here pkg/../../escaped.txt leads to
    // escaped.txt in dir, where the test can look for it.
    const fs::path into = dir / "into";
    fs::create_directories(into);
    const fs::path archive = dir / "hostile.tar";
    write_tar(archive, {{"pkg/manifest.json", "{}", {}},
                        {"pkg/../../escaped.txt", "out", {}},
                        {"/tmp/absolute.txt", "out", {}},
                        {"pkg/link", {}, "/etc/passwd"},
                        {"pkg/a.txt", "first", {}},
                        {"pkg/a.txt", "second", {}}});
    const ExtractResult r = extract_package_archive(archive.string(), into.string());
    // Refusing entries does not fail the extraction: the others are still unpacked and the
    // refusals are reported beside them.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(refused(r, "pkg/../../escaped.txt"));
    EXPECT_TRUE(refused(r, "/tmp/absolute.txt"));
    EXPECT_TRUE(refused(r, "pkg/link"));
    EXPECT_TRUE(refused(r, "pkg/a.txt")); // the second one
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    // symlink_status looks at the link itself. A plain exists would follow it to its target and so
    // answer a different question.
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / "pkg/link")));
    // The first of two entries with one name wins; the second must not overwrite what is already
    // unpacked.
    EXPECT_EQ(test::read_file(into / "pkg/a.txt"), "first");
    // The root is the archive's top folder inside the target, not the target itself.
    EXPECT_EQ(r.root, (into / "pkg").string());
}

TEST(PackageArchive, WrittenArchiveUnpacksToTheSameFiles)
{
    test::TempDir dir;
    const fs::path folder = dir / "package";
    test::write_file(folder / "manifest.json", "{}");
    // 3 << 20 is 3,145,728 bytes, so the round trip covers a file of some size as well as the
    // two-byte manifest.
    test::write_file(folder / "clips/a.mp4", std::string(3 << 20, 'x'));
    const ArchiveResult written =
        write_package_archive(folder.string(), (dir / "package.zip").string());
    ASSERT_TRUE(written.ok) << written.error;
    // The reported hash is that of the finished archive file, so it must match a hash of the bytes
    // on disk.
    EXPECT_EQ(written.sha256, sha256_hex(test::read_file(dir / "package.zip")));
    // Never over a file that is there.
    EXPECT_FALSE(write_package_archive(folder.string(), (dir / "package.zip").string()).ok);
    fs::create_directories(dir / "out");
    const ExtractResult r =
        extract_package_archive((dir / "package.zip").string(), (dir / "out").string());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.refused.empty());
    EXPECT_EQ(test::read_file(fs::path(r.root) / "clips/a.mp4"), std::string(3 << 20, 'x'));
}

TEST(PackageVerifier, BadInputIsTwoAndAHostileArchiveIsNamed)
{
    test::TempDir dir;
    // Exit code 2 means that there was no package to judge: here nothing exists at the path, and
    // below come a folder without a manifest and a text file.
    EXPECT_EQ(verify_package((dir / "missing").string()).exit_code(), 2);
    EXPECT_EQ(verify_package(dir.str()).exit_code(), 2); // a folder without a manifest
    test::write_file(dir / "notes.txt", "not an archive");
    EXPECT_EQ(verify_package((dir / "notes.txt").string()).exit_code(), 2);

    write_tar(dir / "hostile.tar",
              {{"pkg/manifest.json", "{\"format\": 1}", {}}, {"pkg/../escaped.txt", "out", {}}});
    const PackageVerification v = verify_package((dir / "hostile.tar").string());
    // Exit code 1, not 2: a package was found and examined, and it has problems.
    EXPECT_EQ(v.exit_code(), 1) << v.to_text();
    bool named = false;
    // The manifest adds problems of its own, so the entry is searched for among all of them
    // instead of expected at one position.
    for (const auto &p : v.problems)
        named |= p.file == "pkg/../escaped.txt";
    EXPECT_TRUE(named) << v.to_text();
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    // Its manifest is no manifest: the report says the signature went unchecked.
    EXPECT_NE(v.to_text().find("Signature: not checked\n"), std::string::npos) << v.to_text();

    // A manifest nested deeper than any reader goes: named, nothing else checked, no crash.
    const fs::path deep = dir / "deep";
    // The brackets balance, so the depth of 100,000 levels is what the parser has to object to.
    test::write_file(deep / MANIFEST_FILE, std::string(100000, '[') + std::string(100000, ']'));
    const PackageVerification d = verify_package(deep.string());
    EXPECT_EQ(d.exit_code(), 1) << d.to_text();
    // Exactly one problem shows that checking stopped at the manifest. The assertion also guards
    // the calls to front below.
    ASSERT_EQ(d.problems.size(), 1u) << d.to_text();
    EXPECT_EQ(d.problems.front().file, MANIFEST_FILE);
    EXPECT_NE(d.problems.front().text.find("nesting"), std::string::npos) << d.to_text();
}

class ManifestPathTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(ManifestPathTest, APathOutsideThePackageIsRefused)
{
    Manifest m;
    m.created = "2027-01-02T15:00:00Z";
    m.case_file = "case/c.vtvproj";
    m.case_log = "case/c.vtvproj.custody.jsonl";
    m.report_html = "report/case_report.html";
    // Size, hash and kind are the same as in the entry that ReadsBackWhatItWrites parses
    // successfully, so within the entry only the path differs.
    m.files.push_back({GetParam(), 10, std::string(64, 'a'), "clip"});
    EXPECT_THROW(Manifest::parse(m.to_text()), JsonError) << GetParam();
}

// Not all of these leave the package: clips//a.mp4 and ./a.mp4 would stay inside. They are refused
// too, so a file can't be listed under two spellings.
INSTANTIATE_TEST_SUITE_P(Paths, ManifestPathTest,
                         ::testing::Values("../outside.mp4", "/etc/passwd", "clips/../../x",
                                           "clips//a.mp4", "clips\\a.mp4", "./a.mp4", ""));

TEST(Manifest, ReadsBackWhatItWrites)
{
    Manifest m;
    m.created = "2027-01-02T15:00:00Z";
    m.case_name = "Case";
    m.case_file = "case/c.vtvproj";
    m.case_log = "case/c.vtvproj.custody.jsonl";
    m.log_records = 12;
    m.log_head_sha256 = std::string(64, 'b');
    m.report_html = "report/case_report.html";
    m.files.push_back({"clips/a.mp4", 10, std::string(64, 'a'), "clip"});
    m.sources.push_back({"a.mp4", "/cases/a.mp4", 99, std::string(64, 'c'), {}});
    m.cited.push_back({std::string(64, 'd'), "model", "detector model", {}, 0, {}});
    m.signer = ManifestSigner{SIGNATURE_ALGORITHM, "cHVibGlj", std::string(64, 'e')};
    const Manifest back = Manifest::parse(m.to_text());
    // Comparing the two texts covers every field that is written, without naming each one.
    EXPECT_EQ(back.to_text(), m.to_text());
    // A file listed twice, a negative size, a hash that is not one: refused.
    Manifest twice = m;
    twice.files.push_back(twice.files.front());
    EXPECT_THROW(Manifest::parse(twice.to_text()), JsonError);
    // Each variant starts from a fresh copy of the manifest that just parsed, so its one change is
    // what causes the refusal.
    Manifest negative = m;
    negative.files.front().size = -1;
    EXPECT_THROW(Manifest::parse(negative.to_text()), JsonError);
    Manifest bad_hash = m;
    // Three characters instead of the 64 hex digits of a SHA-256 hash.
    bad_hash.files.front().sha256 = "ABC";
    EXPECT_THROW(Manifest::parse(bad_hash.to_text()), JsonError);
}

} // namespace
} // namespace casemire::disclosure
