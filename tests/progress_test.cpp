// The progress rule on its own, against the model of the transcript: the
// numbers must not depend on how the bytes were split into spans.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>

#include "../src/progress.h"
#include "../src/span.h"
#include "harness.h"

using namespace restock_test;

namespace {

// What the routine prints while `work` runs, caught from standard output.
std::string printed_by(const std::function<void()>& work)
{
    std::fflush(stdout);
    std::FILE* const caught = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    if (caught == nullptr || saved < 0 || dup2(fileno(caught), STDOUT_FILENO) < 0)
        throw std::runtime_error("cannot catch standard output");
    work();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(caught);
    for (int c; (c = std::fgetc(caught)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(caught);
    return text;
}

// Calls the routine for one piece as the copier would, in spans whose
// lengths `next_span` chooses, and gives back the total after the piece.
std::int64_t count_piece(std::int64_t copied, std::int64_t size,
                         const std::function<std::int64_t()>& next_span)
{
    const std::int64_t piece_start = copied;
    while (copied < piece_start + size) {
        const std::int64_t span = std::min(next_span(), piece_start + size - copied);
        print_due_progress(piece_start, copied, copied + span, false);
        copied += span;
    }
    print_due_progress(piece_start, copied, copied, true);
    return copied;
}

struct SpanPattern {
    const char* name;
    std::function<std::int64_t()> (*make)();
};

const SpanPattern SPAN_PATTERNS[] = {
    {"one_byte", [] { return std::function<std::int64_t()>([] { return std::int64_t{1}; }); }},
    {"odd_lengths",
     [] {
         return std::function<std::int64_t()>([turn = 0]() mutable {
             const std::int64_t lengths[] = {511, 513, 7, 32767, 32769, 1000};
             return lengths[turn++ % 6];
         });
     }},
    {"whole_piece", [] { return std::function<std::int64_t()>([] { return std::int64_t{1} << 40; }); }},
    {"random",
     [] {
         return std::function<std::int64_t()>([generator = std::mt19937(7)]() mutable {
             return std::uniform_int_distribution<std::int64_t>(1, 1 << 20)(generator);
         });
     }},
};

class ProgressRule : public testing::TestWithParam<SpanPattern> {};

TEST_P(ProgressRule, PrintsWhatTheBlockLoopWouldWhateverTheSpans)
{
    std::mt19937 generator(1231);
    std::uniform_int_distribution<std::int64_t> blocks(0, 300);
    std::uniform_int_distribution<std::int64_t> odd(0, 511);
    std::bernoulli_distribution whole_blocks(0.6);
    // Cases written out by hand elsewhere, then random ones.
    std::vector<std::array<std::int64_t, 3>> cases = {
        {0, 0, 0},         {65536, 65536, 65536}, {100, 65536, 65536},  {32000, 768, 0},
        {100, 412, 32256}, {32769, 65535, 1},     {1 << 20, 3 << 20, 5}};
    for (int round = 0; round < 40; ++round) {
        std::array<std::int64_t, 3> sizes;
        for (std::int64_t& size : sizes)
            size = blocks(generator) * 512 + (whole_blocks(generator) ? 0 : odd(generator));
        cases.push_back(sizes);
    }
    // Totals near and past 2^31 and 2^32.
    cases.push_back({(std::int64_t{1} << 31) - 512, 65536, 1 << 20});
    cases.push_back({(std::int64_t{1} << 32) + 100, 32668, 32768});

    for (const auto& sizes : cases) {
        SCOPED_TRACE("sizes " + std::to_string(sizes[0]) + " " + std::to_string(sizes[1]) + " " +
                     std::to_string(sizes[2]));
        if (std::string(GetParam().name) == "one_byte" && sizes[0] + sizes[1] + sizes[2] > (8 << 20))
            continue;
        const auto next_span = GetParam().make();
        const std::string printed = printed_by([&] {
            std::int64_t copied = 0;
            for (int i = 0; i < 3; ++i) {
                std::printf("%s", piece_line(PIECE_NAMES[i]).c_str());
                copied = count_piece(copied, sizes[i], next_span);
            }
            std::printf("%s", SUCCEEDED);
        });
        EXPECT_EQ(printed, expected_transcript(sizes[0], sizes[1], sizes[2]));
    }
}

// Totals are carried from one to the next in their decimal text: each
// must be right across every power of ten a total can pass, the widths of
// the text included.
TEST(ProgressNumbers, AreExactAcrossEveryPowerOfTen)
{
    std::int64_t power = 100000;
    for (int digits = 6; digits <= 19; ++digits, power *= 10) {
        SCOPED_TRACE("around 10^" + std::to_string(digits - 1) + " and 10^" + std::to_string(digits));
        const std::int64_t before = (power / PROGRESS_INTERVAL - 3) * PROGRESS_INTERVAL;
        const std::int64_t after = before + 7 * PROGRESS_INTERVAL;
        std::string expected;
        for (std::int64_t total = before + PROGRESS_INTERVAL; total <= after; total += PROGRESS_INTERVAL)
            expected += std::to_string(total) + " ";
        // In one call, then one number a call, from the piece's start on.
        EXPECT_EQ(printed_by([&] { print_due_progress(0, before, after, false); }), expected);
        EXPECT_EQ(printed_by([&] {
                      for (std::int64_t total = before; total < after; total += PROGRESS_INTERVAL)
                          print_due_progress(0, total, total + PROGRESS_INTERVAL, false);
                  }),
                  expected);
    }
}

// How long the copy's next span is, after one of a given length, outcome
// and time.
TEST(SpanRule, GrowsOnlyAfterAQuickFullSpanAndShrinksAfterASlowOne)
{
    const std::int64_t ms = 1000000;
    const struct {
        std::int64_t span;
        bool moved_all;
        std::int64_t nanoseconds;
        std::int64_t next;
    } cases[] = {
        {FIRST_SPAN, true, 1 * ms, 2 * FIRST_SPAN},
        {FIRST_SPAN, false, 1 * ms, FIRST_SPAN},  // cut short by the kernel: says nothing
        {FIRST_SPAN, true, 20 * ms, FIRST_SPAN},
        {FIRST_SPAN, true, 50 * ms, FIRST_SPAN},
        {FIRST_SPAN, true, 80 * ms, FIRST_SPAN},
        {FIRST_SPAN, true, 80 * ms + 1, FIRST_SPAN / 2},
        {FIRST_SPAN, false, 200 * ms, FIRST_SPAN / 2},
        {LONGEST_SPAN / 2, true, 0, LONGEST_SPAN},
        {LONGEST_SPAN, true, 0, LONGEST_SPAN},
        {2 * SHORTEST_SPAN, true, 1000 * ms, SHORTEST_SPAN},
        {SHORTEST_SPAN, true, 1000 * ms, SHORTEST_SPAN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_span(c.span, c.moved_all, c.nanoseconds), c.next)
            << "after " << c.span << " bytes " << (c.moved_all ? "moved whole" : "cut short") << " in "
            << c.nanoseconds << " ns";
    }
    // From the first span, however it goes, a span stays a whole number of
    // intervals, so that each one ends on a multiple of the interval.
    EXPECT_EQ(FIRST_SPAN % PROGRESS_INTERVAL, 0);
    std::int64_t span = FIRST_SPAN;
    for (int i = 0; i < 20; ++i)
        span = next_span(span, true, 1000 * ms);
    EXPECT_EQ(span, SHORTEST_SPAN);
    for (int i = 0; i < 20; ++i)
        span = next_span(span, true, 0);
    EXPECT_EQ(span, LONGEST_SPAN);
    EXPECT_EQ(LONGEST_SPAN % PROGRESS_INTERVAL, 0);
}

INSTANTIATE_TEST_SUITE_P(Spans, ProgressRule, testing::ValuesIn(SPAN_PATTERNS),
                         [](const testing::TestParamInfo<SpanPattern>& info) { return info.param.name; });

}  // namespace
