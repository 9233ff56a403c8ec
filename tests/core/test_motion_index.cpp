/*
 * Builds motion indexes from seeded change images and checks that parsing gives back what went in,
 * and that altered bytes are refused with a message naming the index. build_index feeds the images
 * to a MotionIndexWriter and keeps them beside the finished bytes, so a test can count changed
 * pixels afresh from the source. reassembled takes such bytes apart, edits the header or payload
 * and joins them with a fitting length and checksum, so that a bad value reaches the check meant
 * for it. The mutation test goes through it twice, with payload_raw_size carrying the inflated
 * length from the first pass to the second.
 */
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "core/fingerprint.h"
#include "core/motion_index.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;

// Change images with blobs at seeded random places, as a motion analytic's would look: most of
// the picture still, a few compact changed patches, some specks.
cv::Mat change_image(cv::Size size, int n)
{
    // The seed depends on the picture number alone, so picture 7 is drawn from seed 1007 in every
    // run and a failing cell can be reproduced.
    cv::RNG rng(static_cast<std::uint64_t>(1000 + n));
    cv::Mat change = cv::Mat::zeros(size, CV_8UC1);
    // Pictures 0, 4, 8 and so on get no blob and hold specks only; the others get one to three.
    const int blobs = n % 4;
    for (int i = 0; i < blobs; ++i) {
        const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
        // The centre lies inside the picture but the radius goes up to 29, so a blob may be
        // clipped at an edge, which puts changed pixels into the partial cells there.
        cv::circle(change, centre, rng.uniform(2, 30), cv::Scalar(255), cv::FILLED);
    }
    // Specks may fall on each other or inside a blob, so the number of changed pixels is not known
    // in advance. The tests count it from the image.
    for (int i = 0; i < 20; ++i)
        change.at<std::uint8_t>(rng.uniform(0, size.height), rng.uniform(0, size.width)) = 255;
    return change;
}

// The size given here is that of the video's picture. The size of the change images is a separate
// argument of the writer.
MotionIndexSource source_for(cv::Size picture)
{
    MotionIndexSource s;
    s.analytic = "motion";
    s.parameters = {{"scale_x", 320}, {"scale_y", 240}, {"threshold", 500}};
    s.step = 1;
    s.video_id = "video-1";
    s.video_path = "/footage/gate.mp4";
    // 64 characters is the length of a SHA-256 written in hex.
    s.video_sha256 = std::string(64, 'a');
    s.picture_width = picture.width;
    s.picture_height = picture.height;
    return s;
}

// The inflated length of the last mutated payload (set by the mutation, read by the refit).
std::size_t payload_raw_size = 0;

// changes[n] is the image behind the nth picture added, so it lines up with pictures[n] of the
// parsed index.
struct Built
{
    std::string bytes;
    std::vector<cv::Mat> changes;
};

Built build_index(cv::Size processing, int pictures)
{
    // The video's picture stays 1280x720 whatever the processing size, so a mix-up of the two
    // sizes shows in the round trip.
    MotionIndexWriter writer(source_for({1280, 720}), processing);
    Built out;
    for (int n = 0; n < pictures; ++n) {
        // The last argument of add is false for pictures 0 and 1 and true afterwards; it comes
        // back as the picture's decided flag. The frame numbers run 0, 3, ... 15 and then 19, a
        // step of 4 where the others are 3.
        out.changes.push_back(change_image(processing, n));
        // Frame numbers that skip (a sampling step, a lost picture) and times that do not
        // follow them evenly.
        writer.add(3 * n + (n > 5 ? 1 : 0), n * 0.1 + (n % 3) * 0.001, out.changes.back(), n > 1);
    }
    out.bytes = writer.finish();
    return out;
}

// The index's bytes with the header changed by `edit` and the payload by `payload_edit`, the
// header's length (and, unless told, its payload length and SHA-256) made to fit again.
std::string reassembled(const std::string &bytes, const std::function<void(Json &)> &edit,
                        const std::function<void(std::string &)> &payload_edit = {},
                        bool refit_payload = true)
{
    // The layout is the magic, four bytes of header length, the JSON header, then the compressed
    // payload up to the end.
    const std::size_t at = MOTION_INDEX_MAGIC.size();
    std::uint32_t length = 0;
    // The length is stored low byte first: 0x2c 0x01 0x00 0x00 reads as 300. Each char goes
    // through uint8_t before it is widened, because a signed char of 0x80 or more would otherwise
    // spread ones over the higher bytes.
    for (int i = 0; i < 4; ++i)
        length |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    Json header = parse_json(bytes.substr(at + 4, length));
    std::string payload = bytes.substr(at + 4 + length);
    // An empty std::function counts as false here, so the default argument leaves the payload
    // alone.
    if (payload_edit)
        payload_edit(payload);
    // The refit comes before the header edit, so an edit that sets a payload field has the last
    // word. raw_bytes is not refitted: a payload edit that changes the inflated length must have
    // it set by the caller.
    if (refit_payload) {
        header["payload"]["bytes"] = payload.size();
        header["payload"]["sha256"] = sha256_hex(payload);
    }
    edit(header);
    const std::string head = dump_json(header, -1);
    std::string out(MOTION_INDEX_MAGIC);
    // The length is taken from the edited header, since an edit may make it longer or shorter, and
    // is written low byte first to mirror the loop above.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((head.size() >> (8 * i)) & 0xff));
    return out + head + payload;
}

// The cell sizes are the ones the writer is expected to choose for the processing size. The name
// becomes the test's suffix.
struct GridCase
{
    const char *name;
    cv::Size processing;
    int cell_width;
    int cell_height;
};

class MotionIndexGrid : public ::testing::TestWithParam<GridCase>
{
};

// Every cell's count is the changed pixels inside that cell, whatever the picture's size
// (cells shrink for a small picture, and the last column and row are partial).
TEST_P(MotionIndexGrid, RoundTripKeepsEveryCellOfEveryPicture)
{
    const GridCase &c = GetParam();
    // 24 pictures cover each blob count six times, as well as undecided pictures and the uneven
    // frame step.
    const Built built = build_index(c.processing, 24);
    const MotionIndex index = MotionIndex::parse(built.bytes, "gate.vtmotion");

    EXPECT_EQ(index.grid.width, c.processing.width);
    EXPECT_EQ(index.grid.height, c.processing.height);
    EXPECT_EQ(index.grid.cell_width, c.cell_width);
    EXPECT_EQ(index.grid.cell_height, c.cell_height);
    // A picture with fewer pixels than the minimum number of columns or rows cannot have that many
    // cells, so the smaller of the two is the bound.
    EXPECT_GE(index.grid.columns(), std::min(MOTION_GRID_MIN_COLUMNS, c.processing.width));
    EXPECT_GE(index.grid.rows(), std::min(MOTION_GRID_MIN_ROWS, c.processing.height));
    EXPECT_EQ(index.source.analytic, "motion");
    EXPECT_EQ(index.source.parameters, source_for({1280, 720}).parameters);
    EXPECT_EQ(index.source.video_sha256, std::string(64, 'a'));
    EXPECT_EQ(index.source.picture_width, 1280);
    EXPECT_EQ(index.sha256, sha256_hex(built.bytes));

    ASSERT_EQ(index.pictures.size(), built.changes.size());
    for (std::size_t n = 0; n < built.changes.size(); ++n) {
        const MotionIndexPicture &p = index.pictures[n];
        EXPECT_EQ(p.frame, static_cast<std::int64_t>(3 * n + (n > 5 ? 1 : 0)));
        EXPECT_NEAR(p.seconds, n * 0.1 + (n % 3) * 0.001, 1e-6);
        EXPECT_EQ(p.decided, n > 1);
        // Each picture owns the slice from first to first + count of the arrays shared by all
        // pictures. A cell missing from the slice stays 0 here, so the comparison catches a
        // changed cell that was left out as well as a wrong count.
        std::vector<int> stored(static_cast<std::size_t>(index.grid.cells()), 0);
        for (std::uint32_t i = p.first; i < p.first + p.count; ++i)
            stored[index.cells[i]] = index.values[i];
        // cell_rect has to stay inside the image, as OpenCV throws for a region beyond it. At
        // 333x177 with 4x4 cells there are 84 columns and 45 rows, the last of each one pixel wide
        // or high.
        for (int cell = 0; cell < index.grid.cells(); ++cell)
            ASSERT_EQ(stored[static_cast<std::size_t>(cell)],
                      cv::countNonZero(built.changes[n](index.grid.cell_rect(cell))))
                << "picture " << n << " cell " << cell;
    }
}

// The tiny size shows cells shrinking: 64x54 in cells of 2x3 makes 32 columns and 18 rows, where
// 4x4 cells would make only 16 and 14.
INSTANTIATE_TEST_SUITE_P(Sizes, MotionIndexGrid,
                         ::testing::Values(GridCase{"default", {320, 240}, 4, 4},
                                           GridCase{"tiny", {64, 54}, 2, 3},
                                           GridCase{"partial_cells", {333, 177}, 4, 4},
                                           GridCase{"wide", {1280, 720}, 4, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MotionIndexFile, IsWrittenAndReadThroughTheCaseFolder)
{
    test::TempDir dir;
    const std::string path =
        case_motion_index_path((dir.path() / "case.vtvproj").string(), "video-1", "motion");
    EXPECT_EQ(fs::path(path).parent_path(), dir.path() / "motion_index");
    const Built built = build_index({320, 240}, 5);
    // write_motion_index reports by its return value: an empty string for success, a message
    // otherwise. Reading reports by exception instead.
    ASSERT_EQ(write_motion_index(path, built.bytes), "");
    const MotionIndex index = MotionIndex::read(path);
    EXPECT_EQ(index.pictures.size(), 5u);
    EXPECT_EQ(index.file_bytes, built.bytes.size());
    // Only over a regular file: a folder where the index would go is refused, never replaced.
    EXPECT_THROW(MotionIndex::read(dir.path().string()), MotionIndexError);
    fs::create_directories(path + ".d");
    EXPECT_NE(write_motion_index(path + ".d", built.bytes), "");
}

// make turns the bytes of a good index into the bad ones, and message is a part of the text the
// refusal must contain.
struct Refusal
{
    const char *name;
    std::function<std::string(const std::string &)> make;
    const char *message;
};

class MotionIndexRefusal : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(MotionIndexRefusal, IsRefusedWithAClearMessage)
{
    // The number of pictures matters: one case below expects a message that names 12.
    const Built built = build_index({320, 240}, 12);
    const std::string bad = GetParam().make(built.bytes);
    // The exception is caught by hand so that its text can be examined. One of another type passes
    // this handler and fails the test.
    try {
        MotionIndex::parse(bad, "gate.vtmotion");
        FAIL() << "accepted";
    } catch (const MotionIndexError &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("The motion index 'gate.vtmotion'"), std::string::npos) << what;
        EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, MotionIndexRefusal,
    ::testing::Values(
        Refusal{"a_case_file",
                [](const std::string &) { return std::string("{\"version\": \"1.1\"}"); },
                "is not a motion index"},
        Refusal{"empty", [](const std::string &) { return std::string(); },
                "is not a motion index"},
        Refusal{"other_format",
                [](const std::string &b) {
                    return reassembled(b, [](Json &h) { h["format"] = "something else"; });
                },
                "names another format"},
        Refusal{"newer_version",
                [](const std::string &b) {
                    // One above the constant, so the case stays a newer version when the constant
                    // is raised.
                    return reassembled(b, [](Json &h) { h["version"] = MOTION_INDEX_VERSION + 1; });
                },
                "newer than this version reads"},
        Refusal{"cut_short", [](const std::string &b) { return b.substr(0, b.size() - 10); },
                "is damaged"},
        Refusal{"header_cut",
                [](const std::string &b) { return b.substr(0, MOTION_INDEX_MAGIC.size() + 30); },
                "header is cut short"},
        Refusal{"payload_byte_flipped",
                [](const std::string &b) {
                    // One bit is flipped in the payload without reassembled, so the header still
                    // holds the checksum of the old bytes.
                    std::string out = b;
                    out[out.size() - 20] = static_cast<char>(out[out.size() - 20] ^ 0x40);
                    return out;
                },
                "do not match the SHA-256"},
        Refusal{"header_unreadable",
                [](const std::string &b) {
                    std::string out = b;
                    // Skips the magic and the four length bytes and overwrites the first character
                    // of the JSON header.
                    out[MOTION_INDEX_MAGIC.size() + 4] = '[';
                    return out;
                },
                "header does not read"},
        Refusal{
            "no_grid",
            [](const std::string &b) { return reassembled(b, [](Json &h) { h.erase("grid"); }); },
            "lacks \"grid\""},
        Refusal{"cells_too_large",
                [](const std::string &b) {
                    return reassembled(b, [](Json &h) {
                        h["grid"]["cell_width"] = 40; /* 1,600 pixels: more than a byte counts */
                    });
                },
                "\"cell_width\" is not a whole number"},
        // The checksum fits, but the records do not: a grid smaller than the cells it lists.
        Refusal{"cells_outside_the_grid",
                [](const std::string &b) {
                    // Height 8 and 2 rows agree with cells 4 high, so the header is consistent in
                    // itself. With 80 columns only cells 0 to 159 remain, and a record naming a
                    // higher one is what gets refused.
                    return reassembled(b, [](Json &h) {
                        h["grid"]["height"] = 8;
                        h["grid"]["rows"] = 2;
                    });
                },
                "a cell lies outside the grid"},
        Refusal{"fewer_pictures_than_stated",
                [](const std::string &b) {
                    return reassembled(b, [](Json &h) { h["pictures"] = 13; });
                },
                "holds 12 pictures where its header states 13"},
        Refusal{"wrong_raw_length",
                [](const std::string &b) {
                    // The payload and its checksum stay right; it merely inflates to one byte less
                    // than the header now states.
                    return reassembled(b, [](Json &h) {
                        h["payload"]["raw_bytes"] = h["payload"]["raw_bytes"].get<int>() + 1;
                    });
                },
                "do not decompress to the length"},
        Refusal{"payload_not_zlib",
                [](const std::string &b) {
                    // The checksum is made to fit the replaced bytes, so it is the decompression
                    // that has to refuse them.
                    return reassembled(
                        b, [](Json &) {}, [](std::string &p) { p.assign(p.size(), 'x'); });
                },
                "do not decompress"}),
    [](const auto &info) { return std::string(info.param.name); });

// raw_bytes is only an upper bound. uncompress needs the room in advance, returns the true length
// through its second argument, and fails if the room is too small.
std::string inflated(const std::string &compressed, std::size_t raw_bytes)
{
    std::string raw(raw_bytes, '\0');
    uLongf length = static_cast<uLongf>(raw.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(raw.data()), &length,
                         reinterpret_cast<const Bytef *>(compressed.data()),
                         static_cast<uLong>(compressed.size())),
              Z_OK);
    raw.resize(length);
    return raw;
}

std::string deflated(const std::string &raw)
{
    // compressBound gives the largest size the result can have, so compress has room enough; the
    // string is then cut to the length used.
    std::string out(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf length = static_cast<uLongf>(out.size());
    compress(reinterpret_cast<Bytef *>(out.data()), &length,
             reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()));
    out.resize(length);
    return out;
}

// Records that pass the checksum (made so after the change) but are wrong inside: cut, flipped,
// repeated, with huge numbers. Each is refused as damaged, or reads as an index whose every cell
// lies in its grid with no more changed pixels than it has; never a crash or a read out of bounds.
TEST(MotionIndexRecords, AreCheckedWhateverTheyHold)
{
    const Built built = build_index({320, 240}, 40);
    // A fixed seed makes the run number in the trace enough to repeat a failing mutation.
    std::mt19937 gen(20270104);
    int refused = 0;
    for (int run = 0; run < 1500; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string bad = reassembled(
            built.bytes, [](Json &) {},
            [&](std::string &payload) {
                std::string raw = inflated(payload, std::size_t(1) << 22);
                // The bound is drawn again before each pass, so there are one to three mutations:
                // the first is certain, and a fourth is impossible because the bound is at most 3.
                for (int c = 0; c < 1 + int(gen() % 3); ++c) {
                    // An earlier mutation may have cut everything away; position 0 then avoids a
                    // remainder by zero. Otherwise the position lies below the size, so it is
                    // valid for substr and insert.
                    const std::size_t at = raw.empty() ? 0 : gen() % raw.size();
                    switch (gen() % 4) {
                    case 0:
                        if (!raw.empty())
                            raw[at] = static_cast<char>(raw[at] ^ (1 << (gen() % 8)));
                        break;
                    case 1:
                        raw.resize(at);
                        break;
                    case 2:
                        // Repeats up to 63 bytes in place. substr returns a copy, so the string is
                        // not read while it grows; a drawn length of 0 changes nothing.
                        raw.insert(at, raw.substr(at, gen() % 64));
                        break;
                    case 3:
                        raw.insert(at, std::string(1 + gen() % 12, '\xff'));
                        break;
                    }
                }
                // Compressing again gives a sound zlib stream, so the damage is met only when the
                // records inside are read.
                payload = deflated(raw);
                payload_raw_size = raw.size();
            });
        // The second pass puts the new inflated length into the header. Without it, a mutation
        // that changed the length would be refused for that and its records would not be tested.
        const std::string fitted =
            reassembled(bad, [&](Json &h) { h["payload"]["raw_bytes"] = payload_raw_size; });
        try {
            const MotionIndex index = MotionIndex::parse(fitted, "mutated");
            ASSERT_EQ(index.cells.size(), index.values.size());
            for (std::size_t i = 0; i < index.cells.size(); ++i) {
                ASSERT_LT(index.cells[i], static_cast<std::uint32_t>(index.grid.cells()));
                // A cell cannot hold more changed pixels than its area, 16 for cells of 4x4.
                ASSERT_LE(index.values[i], index.grid.cell_width * index.grid.cell_height);
            }
            // The sum is made in size_t, so that a large first and count cannot wrap round to a
            // small number and pass.
            for (const auto &p : index.pictures)
                ASSERT_LE(std::size_t(p.first) + p.count, index.cells.size());
        } catch (const MotionIndexError &e) {
            ++refused;
            EXPECT_NE(std::string(e.what()).find("'mutated'"), std::string::npos) << e.what();
        }
    }
    EXPECT_GT(refused, 100); // the mutations reach the records' checks
}

TEST(MotionIndexParameters, OnlyWhatShapesTheChangeMustMatch)
{
    // The first comparison lists the keys in another order and gives scale_x as 320.0, so values
    // must be compared as numbers and not as text.
    const Json made = {{"threshold", 500}, {"scale_x", 320}, {"scale_y", 240}};
    // Another threshold is the question asked of the index, not a reason to refuse it.
    EXPECT_EQ(
        parameter_mismatch(
            made,
            {{"threshold", 90}, {"threshold_share", 0.02}, {"scale_x", 320.0}, {"scale_y", 240}}),
        "");
    const std::string other = parameter_mismatch(made, {{"scale_x", 640}, {"scale_y", 240}});
    EXPECT_NE(other.find("scale_x was 320 when the index was made, now 640"), std::string::npos)
        << other;
    const std::string added =
        parameter_mismatch(made, {{"scale_x", 320}, {"scale_y", 240}, {"accumulator_rate", 0.1}});
    EXPECT_NE(added.find("accumulator_rate was not set when the index was made"), std::string::npos)
        << added;
    // The reverse of the case above: a parameter the index was made with is no longer set, which
    // is a mismatch too.
    EXPECT_NE(parameter_mismatch(made, {{"scale_y", 240}}).find("scale_x"), std::string::npos);
}

TEST(MotionIndexWriterInput, RefusesAChangeImageOfAnotherSize)
{
    MotionIndexWriter writer(source_for({640, 480}), {320, 240});
    // cv::Mat::zeros takes rows first, so this image is 160 wide and 120 high. The refused call
    // must leave nothing behind: the same frame is added next, and the index then holds one
    // picture.
    EXPECT_THROW(writer.add(1, 0.0, cv::Mat::zeros(120, 160, CV_8UC1), true),
                 std::invalid_argument);
    writer.add(1, 0.0, cv::Mat::zeros(240, 320, CV_8UC1), true);
    const MotionIndex index = MotionIndex::parse(writer.finish(), "x");
    // A picture without a changed pixel is still recorded, with an empty slice of cells.
    ASSERT_EQ(index.pictures.size(), 1u);
    EXPECT_EQ(index.pictures[0].count, 0u);
}

} // namespace
} // namespace casemire
