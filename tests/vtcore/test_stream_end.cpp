// Telling a download that ended with the connection from one that was cut, by the sizes its
// container declares: clips written as recorders stream them and as files, whole and cut.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "vtcore/media/stream_end.h"

namespace {

using vtcore::media::check_stream_end;
using vtcore::media::StreamEnd;
namespace fs = std::filesystem;

struct ContainerCase
{
    // It becomes the test name suffix, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char *name;
    const char *container;
    // Chooses between a clip written as a stream and one written as a file. The container and this
    // flag together pick the layout under test.
    bool streamed;
};

class StreamEndOf : public ::testing::TestWithParam<ContainerCase>
{
protected:
    std::string clip()
    {
        casemire::test::ClipSpec spec;
        spec.container = GetParam().container;
        spec.streamed = GetParam().streamed;
        spec.fps_num = 10;
        spec.frame_count = 60;
        spec.gop = 10;
        spec.noise = 20;
        std::string error;
        const auto path = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
        // EXPECT is used because the fatal ASSERT macros return void and cannot stand in a
        // function that returns a string.
        EXPECT_FALSE(path.empty()) << error;
        return casemire::test::read_file(path);
    }
    StreamEnd of(const std::string &bytes)
    {
        // The same file is overwritten on each call, so a verdict is about the bytes just passed
        // in. The extension follows the container of the case.
        const fs::path file = tmp / (std::string("f.") + GetParam().container);
        casemire::test::write_file(file, bytes);
        return check_stream_end(file);
    }
    casemire::test::TempDir tmp;
};

TEST_P(StreamEndOf, WholeFileIsWholeAndEveryCutInsideIsCut)
{
    const std::string bytes = clip();
    // The floor also keeps the smallest cut below from being empty: 4001 bytes times 0.001 is
    // still 4 bytes. An empty file would be Unchecked, not Cut.
    ASSERT_GT(bytes.size(), 4000u);
    EXPECT_EQ(of(bytes), StreamEnd::Whole);
    // Cuts through the header, a quarter, the middle, and the last bytes: each lands inside a
    // part whose size says more is to come.
    for (const double at : {0.001, 0.25, 0.5, 0.9}) {
        const auto n = static_cast<std::size_t>(static_cast<double>(bytes.size()) * at);
        EXPECT_EQ(of(bytes.substr(0, n)), StreamEnd::Cut)
            << "cut at " << n << " of " << bytes.size();
    }
    // Three missing bytes are enough: the last part then ends short of its declared size.
    EXPECT_EQ(of(bytes.substr(0, bytes.size() - 3)), StreamEnd::Cut);
}

INSTANTIATE_TEST_SUITE_P(Containers, StreamEndOf,
                         ::testing::Values(ContainerCase{"streamed_mkv", "mkv", true},
                                           ContainerCase{"mkv", "mkv", false},
                                           ContainerCase{"fragmented_mp4", "mp4", true},
                                           ContainerCase{"mp4", "mp4", false},
                                           ContainerCase{"avi", "avi", false},
                                           ContainerCase{"streamed_avi", "avi", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StreamEnd, ContainersWithoutSizesAreNotJudged)
{
    casemire::test::TempDir tmp;
    // The explicit length of 4 keeps the leading zero bytes, at which a plain C string would end
    // at once.
    for (const auto &[name, bytes] :
         {std::pair<std::string, std::string>{"program.mpg", std::string("\0\0\1\xBA", 4) +
                                                                 std::string(4000, '\x11')},
          {"noise.bin", std::string(5000, '\x5A')},
          {"empty.mkv", std::string()}}) {
        casemire::test::write_file(tmp / name, bytes);
        EXPECT_EQ(check_stream_end(tmp / name), StreamEnd::Unchecked) << name;
    }
    // This name was never written, so a file that cannot be opened gives Unchecked too, not an
    // exception.
    EXPECT_EQ(check_stream_end(tmp / "missing.mkv"), StreamEnd::Unchecked);
}

} // namespace
