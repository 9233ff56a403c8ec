// A disclosure package made from a generated case, verified offline as the other side would,
// and tampered with in each of the ways that must be found: each fails, naming the file.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/custody_log.h"
#include "core/examiner_key.h"
#include "core/fingerprint.h"
#include "disclosure/citations.h"
#include "disclosure/manifest.h"
#include "disclosure/package_verifier.h"
#include "report/disclosure_package.h"
#include "report_case_fixture.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;
using disclosure::PackageVerification;

// Every export of the case, by its record's number.
std::vector<std::int64_t> all_exports(const std::string &case_file)
{
    // An empty case file or one without exports gives an empty list, which make_package passes on
    // as its request.
    std::vector<std::int64_t> seqs;
    for (const auto &x : report::package_candidates(case_file))
        seqs.push_back(x.record.seq);
    return seqs;
}

// Builds the request anew from the case as it stands at the call, so a clip changed beforehand is
// met by this very run. The defaults give a plain folder without originals or archive, a stop
// token that can't be triggered and no progress callback.
report::PackageOutcome make_package(const test::ReportCase &made, const fs::path &folder,
                                    bool originals = false, bool archive = false,
                                    std::stop_token stop = {},
                                    const disclosure::ReportProgress &progress = {})
{
    report::PackageRequest request;
    request.facts = disclosure::case_facts(*made.project);
    request.folder = folder.string();
    request.exports = all_exports(made.case_file);
    request.include_originals = originals;
    request.make_archive = archive;
    return report::make_disclosure_package(request, stop, progress);
}

// True when at least one problem carries exactly this file name. Further problems are allowed,
// since one tampering may upset several checks; a test that wants a single problem has to check
// the count itself.
bool names(const PackageVerification &v, const std::string &file)
{
    return std::any_of(v.problems.begin(), v.problems.end(),
                       [&](const disclosure::PackageProblem &p) { return p.file == file; });
}

// Text for failure messages, with each problem on a line of its own. It is empty when there are no
// problems, so it can be streamed after another message.
std::string problems_of(const PackageVerification &v)
{
    std::string out;
    for (const auto &p : v.problems)
        out += "\n  " + p.file + ": " + p.text;
    return out;
}

// Signs manifest.json as it lies with `key`, naming that key in the manifest and in the
// signature, as someone holding another key would.
void sign_again(const fs::path &package, const ExaminerKey &key)
{
    // The manifest is read from disk, so changes to it must have been written before this is
    // called. Its file entries are kept as they are; what is replaced is the signer.
    disclosure::Manifest m =
        disclosure::Manifest::parse(test::read_file(package / disclosure::MANIFEST_FILE));
    m.signer = disclosure::ManifestSigner{disclosure::SIGNATURE_ALGORITHM, key.public_key_base64(),
                                          key.fingerprint()};
    // The signer is set before the text is made, because the signature covers the whole text. The
    // same string is written and signed: making it a second time, or changing it after signing,
    // could leave a signature that doesn't fit the file.
    const std::string text = m.to_text();
    test::write_file(package / disclosure::MANIFEST_FILE, text);
    disclosure::ManifestSignature signature;
    signature.public_key_base64 = key.public_key_base64();
    signature.fingerprint = key.fingerprint();
    signature.signature_base64 = base64_encode(key.sign(text));
    test::write_file(package / disclosure::SIGNATURE_FILE, signature.to_text());
}

// One case and one package for the whole suite; each test works on its own copy.
class DisclosurePackageTest : public ::testing::Test
{
protected:
    // Runs once before the first test of a suite, as generating a case and packaging it is too
    // much to repeat for each test. PackageTamperingTest inherits it, so that suite builds its own
    // case and package into the same static members.
    static void SetUpTestSuite()
    {
        dir_ = new test::TempDir;
        made_ = new test::ReportCase(test::make_report_case(dir_->path()));
        // An empty case file path means the case was not generated, and packaging it would only
        // hide the real cause.
        ASSERT_FALSE(made_->case_file.empty());
        const report::PackageOutcome outcome = make_package(*made_, package_path());
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        *outcome_ = outcome;
    }
    // The case goes before the folder it lies in. The pointers are set to null so that the next
    // suite sharing these members starts from a known state; outcome_ stays and is overwritten by
    // the next set-up.
    static void TearDownTestSuite()
    {
        delete made_;
        delete dir_;
        made_ = nullptr;
        dir_ = nullptr;
    }
    // Worked out on demand, since dir_ points to a folder only between the set-up and the
    // tear-down of the suite.
    static fs::path package_path() { return dir_->path() / "package"; }

    // A copy of the package to tamper with.
    fs::path copy_of_package()
    {
        // To be called once in a test: the copy has a fixed name, and copying onto existing files
        // without an overwrite option throws. Tests don't collide, because scratch_ belongs to the
        // test object.
        const fs::path copy = scratch_.path() / "package";
        fs::copy(package_path(), copy, fs::copy_options::recursive);
        return copy;
    }

    // Shared by the tests of a suite, so a test that changes the case on disk has to put it back.
    // Packages made from the shared case also add records to its log.
    static test::TempDir *dir_;
    static test::ReportCase *made_;
    // Holds an empty outcome from program start, so that the set-up can assign through the
    // pointer.
    static std::unique_ptr<report::PackageOutcome> outcome_;
    // Not static: googletest builds a new fixture object for each test, which gives it a fresh
    // folder for copies, keys and further packages.
    test::TempDir scratch_;
};

test::TempDir *DisclosurePackageTest::dir_ = nullptr;
test::ReportCase *DisclosurePackageTest::made_ = nullptr;
std::unique_ptr<report::PackageOutcome> DisclosurePackageTest::outcome_ =
    std::make_unique<report::PackageOutcome>();

// The baseline for the tampering tests: if the untouched package did not verify, their failures
// would prove nothing. It ties together the verifier's result, the outcome of packaging and the
// records in the case log.
TEST_F(DisclosurePackageTest, PackageOfAGeneratedCaseVerifies)
{
    const PackageVerification v = disclosure::verify_package(package_path().string());
    EXPECT_EQ(v.exit_code(), 0) << v.to_text();
    EXPECT_TRUE(v.signature_valid);
    EXPECT_EQ(v.signing_key, outcome_->key_fingerprint);
    // Fatal, because the checks below read through the manifest.
    ASSERT_TRUE(v.manifest);
    // The report, 2 clips, the still and its sidecar, the case file, its log and the log's head.
    EXPECT_EQ(v.files.size(), 9u);
    // Every hash the report cites was checked against the manifest.
    EXPECT_EQ(v.citations_checked, static_cast<std::int64_t>(outcome_->report.citations.size()));
    // A lower bound beside the equality above, which would also hold if both the report and the
    // verifier had counted no citations at all.
    EXPECT_GE(v.citations_checked, 12);
    // The originals are listed with their hashes, not copied.
    ASSERT_EQ(v.manifest->sources.size(), 3u);
    for (const auto &source : v.manifest->sources) {
        EXPECT_TRUE(source.included.empty());
        // Hashes the original again from its own path, so the manifest's value is compared with
        // the file itself and not with another stored hash.
        EXPECT_EQ(source.sha256, sha256_hex(test::read_file(source.original_path)));
    }
    EXPECT_NE(v.to_text().find("Result: VERIFIED"), std::string::npos);

    // The package is a record of the case log, with its manifest's hash.
    const auto records = CustodyLog::for_project(made_->case_file).read();
    // The last record belongs to this package only while no other test has packaged the shared
    // case. Googletest runs a suite's tests in the order they are declared unless told otherwise,
    // so this one has to stay ahead of the tests that call make_package.
    const CustodyRecord &last = records.back();
    EXPECT_EQ(last.action, custody_action::PACKAGE_EXPORTED);
    EXPECT_EQ(last.details["outcome"], "complete");
    EXPECT_EQ(last.details["manifest_sha256"],
              sha256_hex(test::read_file(package_path() / disclosure::MANIFEST_FILE)));
    EXPECT_EQ(last.details["key"], outcome_->key_fingerprint);
    // The package's case log holds the record of its own report.
    const auto packaged = CustodyLog((package_path() / v.manifest->case_log).string()).read();
    // The record of the package holds the manifest's hash, so it can be written only once the
    // manifest is final. The copy of the log inside the package is taken before that and therefore
    // ends one step earlier, at the report.
    EXPECT_EQ(packaged.back().action, custody_action::REPORT_EXPORTED);
}

// One way of tampering, as data for PackageTamperingTest. A new case needs only another entry in
// the list below, with no new test body.
struct Tampering
{
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters, digits or underscores.
    const char *name;
    // What is done to the copy; returns the file the verification must name.
    std::function<std::string(const fs::path &package)> apply;
};

// Adds the parameter to the existing fixture. WithParamInterface is enough here, because the base
// class already derives from googletest's Test.
class PackageTamperingTest : public DisclosurePackageTest,
                             public ::testing::WithParamInterface<Tampering>
{
};

// Applies one tampering to a fresh copy and verifies the copy, leaving the shared package as it
// was. Exit code 1 stands for a package that was read and found wrong; the command test further
// down shows 2 for input that can't be checked at all.
TEST_P(PackageTamperingTest, IsFoundAndNamed)
{
    const fs::path copy = copy_of_package();
    const std::string named = GetParam().apply(copy);
    const PackageVerification v = disclosure::verify_package(copy.string());
    EXPECT_EQ(v.exit_code(), 1) << v.to_text();
    EXPECT_TRUE(names(v, named)) << "expected a problem naming " << named << problems_of(v);
    EXPECT_NE(v.to_text().find("NOT VERIFIED"), std::string::npos);
}

// The log's path relative to the package, in the form the verifier uses when it names files. It
// comes from the manifest, so the tests needn't know how the log is named after the case.
std::string log_of(const fs::path &package)
{
    return disclosure::Manifest::parse(test::read_file(package / disclosure::MANIFEST_FILE))
        .case_log;
}

INSTANTIATE_TEST_SUITE_P(
    Tamperings, PackageTamperingTest,
    ::testing::Values(
        Tampering{"ClipByteChanged",
                  [](const fs::path &p) {
                      std::string data = test::read_file(p / "clips/clip_frame_30.mp4");
                      // Flipping one bit leaves the size as it was, so comparing sizes would not
                      // show it and the content has to be hashed.
                      data[data.size() / 2] ^= 0x01;
                      test::write_file(p / "clips/clip_frame_30.mp4", data);
                      return std::string("clips/clip_frame_30.mp4");
                  }},
        Tampering{"FileRemoved",
                  [](const fs::path &p) {
                      fs::remove(p / "stills/still_frame_45.png");
                      return std::string("stills/still_frame_45.png");
                  }},
        Tampering{"FileAdded",
                  [](const fs::path &p) {
                      // The listed files stay untouched. The verifier has to look through the
                      // folder for files the manifest doesn't list, and not merely go down the
                      // list.
                      test::write_file(p / "clips/extra.mp4", "not part of the package");
                      return std::string("clips/extra.mp4");
                  }},
        Tampering{"ManifestEdited",
                  [](const fs::path &p) {
                      // A field added that nothing reads: only the signature tells.
                      std::string text = test::read_file(p / disclosure::MANIFEST_FILE);
                      const auto at = text.find("\"role\": \"still\"");
                      // The inserted text ends with a comma and a space, so the manifest remains
                      // valid JSON and isn't rejected for its syntax. Should the role not be
                      // found, the insert throws and the test fails instead of running on an
                      // unchanged manifest.
                      text.insert(at, "\"note\": \"checked\", ");
                      test::write_file(p / disclosure::MANIFEST_FILE, text);
                      return std::string(disclosure::MANIFEST_FILE);
                  }},
        Tampering{"ManifestAndFileReplacedTogether",
                  [](const fs::path &p) {
                      // A still swapped and the manifest's entry changed to match it.
                      const std::string still = "other still";
                      test::write_file(p / "stills/still_frame_45.png", still);
                      disclosure::Manifest m = disclosure::Manifest::parse(
                          test::read_file(p / disclosure::MANIFEST_FILE));
                      for (auto &f : m.files)
                          if (f.path == "stills/still_frame_45.png") {
                              f.size = static_cast<std::int64_t>(still.size());
                              f.sha256 = sha256_hex(still);
                          }
                      // With size and hash both matching the new still, the file check has nothing
                      // to report. The signature still belongs to the old manifest text, which is
                      // why the manifest is named and not the still.
                      test::write_file(p / disclosure::MANIFEST_FILE, m.to_text());
                      return std::string(disclosure::MANIFEST_FILE);
                  }},
        Tampering{"SignedByAnotherKey",
                  [](const fs::path &p) {
                      std::string error;
                      // The key is stored next to the package folder, not in it, where it would
                      // count as an added file and cause a problem of its own.
                      const auto other = ExaminerKey::load_or_create(
                          (p.parent_path() / "other.pem").string(), &error);
                      EXPECT_TRUE(other) << error;
                      // Manifest and signature now agree with each other, so a signature that fits
                      // its manifest must not be enough for the verifier.
                      sign_again(p, *other);
                      return std::string(disclosure::MANIFEST_FILE);
                  }},
        Tampering{"SignatureOfAnotherKeyBeside",
                  [](const fs::path &p) {
                      // The manifest still names the examiner; the signature is another's.
                      std::string error;
                      const auto other = ExaminerKey::load_or_create(
                          (p.parent_path() / "other.pem").string(), &error);
                      EXPECT_TRUE(other) << error;
                      const std::string text = test::read_file(p / disclosure::MANIFEST_FILE);
                      disclosure::ManifestSignature signature;
                      signature.public_key_base64 = other->public_key_base64();
                      signature.fingerprint = other->fingerprint();
                      // The manifest text is unchanged and the signature is correct for the other
                      // key. What doesn't fit is the key itself, which differs from the signer the
                      // manifest names.
                      signature.signature_base64 = base64_encode(other->sign(text));
                      test::write_file(p / disclosure::SIGNATURE_FILE, signature.to_text());
                      return std::string(disclosure::MANIFEST_FILE);
                  }},
        Tampering{"CaseLogTailCut",
                  [](const fs::path &p) {
                      const std::string log = log_of(p);
                      std::string text = test::read_file(p / log);
                      // Removes the last record. The search starts at size minus 2 to step over
                      // the newline that ends the file: for "a\nb\n", of size 4, it starts at 2,
                      // finds the newline at 1 and erases from 2, leaving "a\n". With a single
                      // line nothing is found, npos plus 1 wraps to 0 and the whole text goes.
                      text.erase(text.rfind('\n', text.size() - 2) + 1);
                      test::write_file(p / log, text);
                      return log;
                  }},
        Tampering{"CaseLogTailCutAndHeadRemoved",
                  [](const fs::path &p) {
                      const std::string log = log_of(p);
                      std::string text = test::read_file(p / log);
                      // Three records are cut this time, one in each pass. What is left still ends
                      // with a newline, so the same search works again.
                      for (int i = 0; i < 3; ++i)
                          text.erase(text.rfind('\n', text.size() - 2) + 1);
                      test::write_file(p / log, text);
                      // The head's name is the log's name with its ending replaced by the head
                      // suffix. With the head gone it can't contradict the shortened log, which
                      // must be found all the same.
                      fs::remove(p /
                                 (log.substr(0, log.size() - std::string(".custody.jsonl").size()) +
                                  CUSTODY_HEAD_SUFFIX));
                      return log;
                  }},
        Tampering{"SignatureRemoved",
                  [](const fs::path &p) {
                      fs::remove(p / disclosure::SIGNATURE_FILE);
                      // The problem is expected under the manifest's name, not that of the missing
                      // signature file, since it is the manifest that is left unsigned.
                      return std::string(disclosure::MANIFEST_FILE);
                  }},
        Tampering{"LinkInsteadOfFile",
                  [](const fs::path &p) {
                      const fs::path still = p / "stills/still_frame_45.png";
                      const fs::path aside = p.parent_path() / "still.png";
                      // The still is moved out of the package, so no unlisted file appears, and
                      // the link takes its place. Reading through the link would give the right
                      // bytes and the right hash, so the link as such has to be refused.
                      fs::rename(still, aside);
                      fs::create_symlink(aside, still);
                      return std::string("stills/still_frame_45.png");
                  }}),
    [](const ::testing::TestParamInfo<Tampering> &info) { return std::string(info.param.name); });

TEST_F(DisclosurePackageTest, AReportCitingAHashTheManifestLacksFails)
{
    // The report changed to cite another hash, and the manifest made to match the report and
    // signed again with the examiner's own key: everything verifies but the citation.
    const fs::path copy = copy_of_package();
    const fs::path html = copy / "report/case_report.html";
    std::string text = test::read_file(html);
    const std::string cited = outcome_->report.citations.front().sha256;
    const std::string stranger = sha256_hex("footage that is not in the package");
    // In the body only: the appendix quotes the case log as it is.
    const std::size_t appendix = text.find(disclosure::APPENDIX_ANCHOR);
    // Searches from the start each time and stops when the next match lies in the appendix or
    // there is none, as npos is greater than a found position. Both hashes are hex SHA-256 texts
    // of the same length, so the replacing doesn't shift the appendix and its offset stays right.
    // It ends because the new hash differs from the old one.
    for (std::size_t at; (at = text.find(cited)) < appendix;)
        text.replace(at, cited.size(), stranger);
    test::write_file(html, text);
    disclosure::Manifest m =
        disclosure::Manifest::parse(test::read_file(copy / disclosure::MANIFEST_FILE));
    for (auto &f : m.files)
        if (f.path == "report/case_report.html") {
            f.size = static_cast<std::int64_t>(text.size());
            f.sha256 = sha256_hex(text);
        }
    // Written before signing, because sign_again reads the manifest from disk and would otherwise
    // sign the old entries.
    test::write_file(copy / disclosure::MANIFEST_FILE, m.to_text());
    std::string error;
    sign_again(copy, *ExaminerKey::for_user(&error));

    const PackageVerification v = disclosure::verify_package(copy.string());
    EXPECT_EQ(v.exit_code(), 1) << v.to_text();
    // Exactly one problem shows that size, hash and signature all fit again, so the failure comes
    // from the citation alone.
    ASSERT_EQ(v.problems.size(), 1u) << problems_of(v);
    EXPECT_EQ(v.problems.front().file, "report/case_report.html");
    EXPECT_NE(v.problems.front().text.find(stranger), std::string::npos);
}

TEST_F(DisclosurePackageTest, KeyGivenByTheExaminerMustBeTheSigner)
{
    disclosure::VerifyOptions options;
    options.expected_key = outcome_->key_fingerprint;
    EXPECT_EQ(disclosure::verify_package(package_path().string(), options).exit_code(), 0);
    // The package is the same one that has just passed; only the expected key differs. A valid
    // signature therefore doesn't help when the examiner's key is another.
    options.expected_key = sha256_hex("another key");
    const PackageVerification v = disclosure::verify_package(package_path().string(), options);
    EXPECT_EQ(v.exit_code(), 1);
    EXPECT_TRUE(names(v, disclosure::MANIFEST_FILE)) << problems_of(v);
}

TEST_F(DisclosurePackageTest, OriginalsGivenBesideAreHashed)
{
    const fs::path originals = scratch_.path() / "originals";
    fs::create_directories(originals);
    // The copies keep their file names, as the originals' folder is separate from the paths
    // recorded in the case.
    for (const std::string &video : made_->videos)
        fs::copy_file(video, originals / fs::path(video).filename());
    disclosure::VerifyOptions options;
    options.sources_dir = originals.string();
    const PackageVerification good = disclosure::verify_package(package_path().string(), options);
    EXPECT_EQ(good.exit_code(), 0) << good.to_text();
    ASSERT_EQ(good.sources.size(), 3u);
    for (const auto &s : good.sources)
        EXPECT_EQ(s.state, disclosure::SourceResult::State::Ok) << s.name;

    std::string data = test::read_file(originals / "car_park.mp4");
    // One bit of the last byte, so the size stays the same and the file has to be hashed to its
    // end.
    data.back() ^= 0x01;
    test::write_file(originals / "car_park.mp4", data);
    // Once a folder of originals is given, one missing from it is a problem. Without the option
    // the same package verifies, as the first test shows, although its originals aren't included.
    fs::remove(originals / "bus_stop.mp4");
    const PackageVerification bad = disclosure::verify_package(package_path().string(), options);
    EXPECT_EQ(bad.exit_code(), 1);
    // Originals outside the package are named by their bare file name, whereas those packed inside
    // carry the "originals/" path.
    EXPECT_TRUE(names(bad, "car_park.mp4")) << problems_of(bad);
    EXPECT_TRUE(names(bad, "bus_stop.mp4")) << problems_of(bad);
}

TEST_F(DisclosurePackageTest, ArchiveOfThePackageVerifiesAndItsTamperingIsFound)
{
    const report::PackageOutcome outcome =
        make_package(*made_, scratch_.path() / "with_originals", true, true);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    // The hash in the outcome is that of the finished archive file, so it can be handed on
    // separately and checked against the file received.
    EXPECT_EQ(outcome.archive_sha256, sha256_hex(test::read_file(outcome.archive_path)));
    const PackageVerification v = disclosure::verify_package(outcome.archive_path);
    EXPECT_EQ(v.exit_code(), 0) << v.to_text();
    ASSERT_TRUE(v.manifest);
    for (const auto &source : v.manifest->sources)
        EXPECT_EQ(source.included, "originals/" + source.name);
    // 3 originals more than the package without them.
    EXPECT_EQ(v.files.size(), 12u);

    // A byte of an original changed inside the archive (stored, so the bytes are there as is).
    std::string archive = test::read_file(outcome.archive_path);
    const std::string original = test::read_file(made_->videos.front());
    // The originals are stored after the clips, which begin with the same pictures.
    const auto at = archive.rfind(original.substr(original.size() / 2, 64));
    ASSERT_NE(at, std::string::npos);
    // A change in place keeps the archive's length and the offsets in its directory, so the
    // entries can still be located.
    archive[at] ^= 0x01;
    const fs::path tampered = scratch_.path() / "tampered.zip";
    test::write_file(tampered, archive);
    const PackageVerification bad = disclosure::verify_package(tampered.string());
    EXPECT_EQ(bad.exit_code(), 1) << bad.to_text();
    EXPECT_TRUE(names(bad, "originals/shop_entrance.mp4")) << problems_of(bad);
}

// Packaging has to check the exports against their recorded hashes instead of hashing whatever
// lies there now; otherwise a changed clip would enter the manifest as if it were the exported
// one.
TEST_F(DisclosurePackageTest, AClipChangedSinceItsExportIsNotPackaged)
{
    const std::string clip = made_->clips.back();
    const std::string before = test::read_file(clip);
    std::string changed = before;
    changed[changed.size() / 3] ^= 0x01;
    test::write_file(clip, changed);
    const fs::path folder = scratch_.path() / "refused";
    const report::PackageOutcome outcome = make_package(*made_, folder);
    // Put back before the checks, because the clip belongs to the case shared by the suite and
    // later tests package it again.
    test::write_file(clip, before);
    EXPECT_EQ(outcome.status, report::PackageOutcome::Status::Failed);
    EXPECT_NE(outcome.error.find(fs::path(clip).filename().string()), std::string::npos)
        << outcome.error;
    EXPECT_FALSE(fs::exists(folder));
    const auto records = CustodyLog::for_project(made_->case_file).read();
    EXPECT_EQ(records.back().action, custody_action::PACKAGE_EXPORTED);
    // A refused package is recorded too, so the log shows the attempt although no folder was left
    // behind.
    EXPECT_EQ(records.back().details["outcome"], "failed");
}

TEST(DisclosurePackage, RedactedCopiesAndMosaicsAreReportedAndHandedOverWithTheirLogs)
{
    // What is disclosed is often the redacted copy: the report lists it with its range, what was
    // hidden and its log, and the package carries both, checked like every other file. So with
    // a mosaic of several cameras, its tiles' videos and its sidecar.
    test::TempDir dir;
    // A case of its own, since the shared one is made without this spec. Being a plain TEST, it
    // doesn't touch the fixture's case or its log.
    test::ReportCaseSpec spec;
    spec.redacted = 1;
    spec.mosaics = 1;
    const test::ReportCase made = test::make_report_case(dir.path(), spec);
    ASSERT_FALSE(made.case_file.empty());
    // Fatal, because the first elements are read just below.
    ASSERT_EQ(made.redacted.size(), 1u);
    ASSERT_EQ(made.mosaics.size(), 1u);
    const std::string copy = fs::path(made.redacted.front()).filename().string();
    const std::string log = fs::path(made.redaction_logs.front()).filename().string();
    const std::string mosaic = fs::path(made.mosaics.front()).filename().string();
    const report::PackageOutcome outcome = make_package(made, dir.path() / "package");
    ASSERT_TRUE(outcome.ok()) << outcome.error;

    const std::string html = test::read_file(dir.path() / "package/report/case_report.html");
    // The loop deduces one element type from the braces, so bare literals have to be wrapped in
    // std::string to match the joined strings beside them.
    for (const std::string &fact :
         {"<h3>Redacted copy " + copy + "</h3>", sha256_hex(test::read_file(made.redacted[0])),
          std::string(">Redaction log</th>"), sha256_hex(test::read_file(made.redaction_logs[0])),
          std::string("redact: 2 targets hidden (blur, pixelate)"),
          std::string("1 target left visible"), std::string("; 1 redacted copy; 1 mosaic."),
          "<h3>Mosaic " + mosaic + "</h3>", sha256_hex(test::read_file(made.mosaics[0])),
          std::string("tile 2, camera 1: ") + made.videos[1],
          std::string("2027-01-02T14:00:04.000Z to 2027-01-02T14:00:04.500Z (UTC)"),
          std::string("compose a grid of 2 by 1, 320x120")})
        EXPECT_NE(html.find(fact), std::string::npos) << fact;

    const PackageVerification v = disclosure::verify_package((dir.path() / "package").string());
    EXPECT_EQ(v.exit_code(), 0) << v.to_text();
    // Looking up a path that isn't there gives an empty role, so a missing file shows up as a
    // failed comparison and not as an exception.
    std::map<std::string, std::string> roles;
    for (const auto &f : v.files)
        roles[f.path] = f.role;
    EXPECT_EQ(roles["redacted/" + copy], disclosure::role::REDACTED);
    EXPECT_EQ(roles["redacted/" + log], disclosure::role::SIDECAR);
    EXPECT_EQ(roles["mosaics/" + mosaic], disclosure::role::MOSAIC);
    EXPECT_EQ(roles["mosaics/" + mosaic + ".json"], disclosure::role::SIDECAR);

    // Its log changed after the package was made: found and named.
    const fs::path changed = dir.path() / "changed";
    // Changes are made to a second copy, so the package verified above remains as it was made.
    fs::copy(dir.path() / "package", changed, fs::copy_options::recursive);
    test::write_file(changed / "redacted" / log, "{}");
    const PackageVerification bad = disclosure::verify_package(changed.string());
    EXPECT_EQ(bad.exit_code(), 1);
    EXPECT_TRUE(names(bad, "redacted/" + log)) << problems_of(bad);
}

TEST_F(DisclosurePackageTest, CancelledPackageLeavesNothingBehindButItsRecords)
{
    // An early, a middle and a late stop. Originals and archive are both asked for, so there is as
    // much as possible to clean up, and each round has its own folder, such as "cancelled_0.1".
    for (const double at : {0.1, 0.5, 0.95}) {
        const fs::path folder = scratch_.path() / fmt::format("cancelled_{}", at);
        // A new source for each round, as a requested stop can't be taken back.
        std::stop_source stop;
        const report::PackageOutcome outcome =
            make_package(*made_, folder, true, true, stop.get_token(),
                         [&](double fraction, const std::string &) {
                             // The stop comes from the progress callback itself, at the first
                             // report that reaches the fraction, so it doesn't depend on timing.
                             // Later reports may ask again, which has no further effect.
                             if (fraction >= at)
                                 stop.request_stop();
                         });
        EXPECT_EQ(outcome.status, report::PackageOutcome::Status::Cancelled) << at;
        EXPECT_FALSE(fs::exists(folder)) << at;
        EXPECT_FALSE(fs::exists(folder.string() + ".zip")) << at;
    }
}

// ---- The command -----------------------------------------------------------------------------

int run_verify(const std::string &args, std::string *output)
{
    // The arguments go through a shell, so callers must quote paths themselves. The error stream
    // is joined to the output, so messages can be checked wherever the command prints them.
    return test::run_command(std::string(VTCASEMIRE_VERIFY) + " " + args + " 2>&1", output);
}

TEST_F(DisclosurePackageTest, CommandExitsZeroOneOrTwoAndNamesWhatFailed)
{
    std::string out;
    EXPECT_EQ(run_verify(test::shell_quote(package_path().string()), &out), 0) << out;
    EXPECT_NE(out.find("Result: VERIFIED"), std::string::npos) << out;
    EXPECT_NE(out.find(outcome_->key_fingerprint), std::string::npos) << out;

    const fs::path copy = copy_of_package();
    std::string data = test::read_file(copy / "clips/clip_frame_31.mp4");
    // The clip has to be longer than 100 bytes for this index to be valid.
    data[100] ^= 0x01;
    test::write_file(copy / "clips/clip_frame_31.mp4", data);
    EXPECT_EQ(run_verify(test::shell_quote(copy.string()), &out), 1) << out;
    EXPECT_NE(out.find("clips/clip_frame_31.mp4: has changed"), std::string::npos) << out;

    // Bad input: nothing there, a folder that is no package, an unknown option, no package.
    EXPECT_EQ(run_verify(test::shell_quote((scratch_.path() / "nothing").string()), &out), 2);
    // This folder exists, thanks to copy_of_package above, but holds no manifest. It is thus a
    // different case from the path that isn't there, though both exit with 2.
    EXPECT_EQ(run_verify(test::shell_quote(scratch_.path().string() + "/package/clips"), &out), 2);
    EXPECT_NE(out.find("not a disclosure package"), std::string::npos) << out;
    // The package given here is a good one, so the exit code can only come from the option.
    EXPECT_EQ(run_verify("--frobnicate " + test::shell_quote(package_path().string()), &out), 2);
    EXPECT_EQ(run_verify("", &out), 2);
}

TEST(VerifyCommand, NeedsNoQt)
{
    // Whoever receives a package runs the verifier without the application's libraries.
    std::string needed;
    // Reads the dynamic section of the built command, where an ELF binary lists the shared
    // libraries it asks for. The test needs readelf to be installed.
    ASSERT_EQ(test::run_command("readelf -d " + std::string(VTCASEMIRE_VERIFY), &needed), 0);
    // Makes sure that a list of libraries was really printed. On empty output the two checks below
    // would pass without having looked at anything.
    EXPECT_NE(needed.find("NEEDED"), std::string::npos);
    EXPECT_EQ(needed.find("libQt"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("opencv"), std::string::npos) << needed;
}

} // namespace
} // namespace casemire
