// The readers of result files and case logs under a seeded mutation loop: well-formed inputs as
// the application writes them, changed in the ways hostile and damaged files differ (flipped
// bits, cut and repeated pieces, nesting far beyond any real file, bytes that are not UTF-8,
// broken escapes, huge numbers), a fixed number of times from a fixed seed, so a run is the same
// on every machine and takes seconds. Each target checks what must hold whatever the input is
// (fuzz_readers.h); a failure or a crash names the run and seed to reproduce it.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_readers.h"
#include "support/test_support.h"

namespace casemire::fuzz {
namespace {

// The changes, chosen at random: each takes the input and the generator.
std::string mutate(std::string input, std::mt19937 &gen, const std::vector<std::string> &corpus)
{
    const auto pick = [&](std::size_t n) { return n == 0 ? std::size_t(0) : gen() % n; };
    static const std::vector<std::string> TOKENS = {"{",
                                                    "}",
                                                    "[",
                                                    "]",
                                                    "\"",
                                                    "\\",
                                                    ",",
                                                    ":",
                                                    "\n",
                                                    std::string(1, '\0'),
                                                    "\xff",
                                                    "\xe9",
                                                    "\\u0000",
                                                    "\\ud800",
                                                    "\\u00",
                                                    "1e999",
                                                    "-0",
                                                    "99999999999999999999999",
                                                    "null",
                                                    "true",
                                                    "\"sig\":\"AAAA\"",
                                                    "\"seq\":",
                                                    "..",
                                                    "/",
                                                    "%",
                                                    "%E9",
                                                    "\\u0000%ZZ"};
    const int changes = 1 + static_cast<int>(pick(4));
    for (int c = 0; c < changes; ++c) {
        const std::size_t at = pick(input.size() + 1);
        switch (pick(9)) {
        case 0: // flip a bit
            if (!input.empty())
                input[pick(input.size())] ^= static_cast<char>(1 << pick(8));
            break;
        case 1: // a token in
            input.insert(at, TOKENS[pick(TOKENS.size())]);
            break;
        case 2: { // a piece out
            const std::size_t length =
                std::min(input.size() - std::min(at, input.size()), 1 + pick(64));
            input.erase(std::min(at, input.size()), length);
            break;
        }
        case 3: { // a piece repeated
            if (input.empty())
                break;
            const std::size_t from = pick(input.size());
            const std::size_t length = std::min(input.size() - from, 1 + pick(256));
            input.insert(at, input.substr(from, length));
            break;
        }
        case 4: { // nesting beyond any real file, at any place
            const std::size_t depth = 1 + pick(2) * 60 + pick(3) * 600 + pick(2) * 100000;
            input.insert(at, std::string(depth, gen() % 2 ? '[' : '{'));
            break;
        }
        case 5: // cut short
            input.resize(at);
            break;
        case 6: // a byte that is not UTF-8, or a control character
            input.insert(at, 1, static_cast<char>(0x80 + pick(0x80)));
            break;
        case 7: { // a piece of another input (a line of a log into another, say)
            const std::string &other = corpus[pick(corpus.size())];
            if (other.empty())
                break;
            const std::size_t from = pick(other.size());
            input.insert(at, other.substr(from, 1 + pick(512)));
            break;
        }
        case 8: // a digit changed (a number, a hash, a length)
            for (std::size_t i = at; i < input.size(); ++i)
                if (input[i] >= '0' && input[i] <= '9') {
                    input[i] = static_cast<char>('0' + pick(10));
                    break;
                }
            break;
        }
    }
    constexpr std::size_t INPUT_LIMIT = 1 << 20;
    if (input.size() > INPUT_LIMIT)
        input.resize(INPUT_LIMIT);
    return input;
}

class FuzzReaders : public ::testing::Test
{
protected:
    void SetUp() override { set_work_dir(dir.str()); }
    test::TempDir dir;
};

TEST_F(FuzzReaders, ResultReaderHoldsOnMutatedResults)
{
    const std::vector<std::string> corpus = result_seeds();
    // The seeds as they are first: they import.
    for (const std::string &seed : corpus)
        EXPECT_TRUE(
            result_reader(reinterpret_cast<const std::uint8_t *>(seed.data()), seed.size()));
    std::mt19937 gen(20240531);
    constexpr int RUNS = 3000;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string input = mutate(corpus[gen() % corpus.size()], gen, corpus);
        result_reader(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
    }
}

TEST_F(FuzzReaders, CaseLogReaderHoldsOnMutatedLogs)
{
    const std::vector<std::string> corpus = case_log_seeds();
    // The seeds as they are first: the log the application wrote verifies (with its head), and so
    // does the same log without its last line break.
    EXPECT_TRUE(case_log_reader(reinterpret_cast<const std::uint8_t *>(corpus[0].data()),
                                corpus[0].size(), true, false));
    EXPECT_TRUE(case_log_reader(reinterpret_cast<const std::uint8_t *>(corpus[1].data()),
                                corpus[1].size(), true, false));
    std::mt19937 gen(20240601);
    constexpr int RUNS = 3000;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string input = mutate(corpus[gen() % corpus.size()], gen, corpus);
        // Appending writes and flushes the log and its head: every eighth run, to stay quick.
        case_log_reader(reinterpret_cast<const std::uint8_t *>(input.data()), input.size(),
                        run % 2 == 0, run % 8 == 0);
    }
}

} // namespace
} // namespace casemire::fuzz
