// The progress rule on its own, against the model of the transcript: the
// numbers must not depend on how the bytes were split into spans.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "../src/progress.h"
#include "../src/span.h"
#include "../src/transcript.h"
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
    write_out_transcript();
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
                print(piece_line(PIECE_NAMES[i]).c_str());
                copied = count_piece(copied, sizes[i], next_span);
            }
            print(SUCCEEDED);
        });
        EXPECT_EQ(printed, expected_transcript(sizes[0], sizes[1], sizes[2]));
    }
}

// Totals are carried from one to the next in their decimal text: each
// must be right across every power of ten a total can pass, the widths of
// the text included.
TEST(ProgressNumbers, AreExactAcrossEveryPowerOfTen)
{
    for (int digits = 6; digits <= 19; ++digits) {
        std::int64_t power = 1;  // 10^(digits - 1), the first total with that many digits
        for (int digit = 1; digit < digits; ++digit)
            power *= 10;
        SCOPED_TRACE("around 10^" + std::to_string(digits - 1));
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

// Past 10^8 the numbers go four at a time while their last eight digits do
// not carry: each must stay right where those carry (to exactly zero at the
// multiples of 12 800 000 000), whatever the calls' lengths, and across the
// buffer's fills in one long call.
TEST(ProgressNumbers, AreExactWhereTheirLastEightDigitsCarry)
{
    const std::int64_t near[] = {100000000, 12800000000, 5 * std::int64_t{12800000000}, 1000000000000,
                                 std::int64_t{1} << 62};
    const std::int64_t count = 6200;  // two carries or more, some 3052 numbers apart
    for (const std::int64_t total_near : near) {
        const std::int64_t before = (total_near / PROGRESS_INTERVAL - 9) * PROGRESS_INTERVAL;
        const std::int64_t after = before + count * PROGRESS_INTERVAL;
        const std::string expected = progress_numbers(before, after - before);
        for (const std::int64_t numbers_a_call : {1, 2, 3, 4, 5, 7, 9, 6200}) {
            SCOPED_TRACE("near " + std::to_string(total_near) + ", " + std::to_string(numbers_a_call) +
                         " numbers a call");
            EXPECT_EQ(printed_by([&] {
                          for (std::int64_t total = before; total < after;
                               total += numbers_a_call * PROGRESS_INTERVAL)
                              print_due_progress(0, total,
                                                 std::min(total + numbers_a_call * PROGRESS_INTERVAL, after),
                                                 false);
                      }),
                      expected);
        }
    }
}

// The transcript is written out a whole buffer at a time, whatever crosses
// the buffer's end: a line, a number made in place, or a group of them.
// Each is made to cross it at every place within the longest of them.
TEST(ProgressNumbers, AreExactWhereTheyCrossTheTranscriptBuffersEnd)
{
    const std::size_t buffer = 65536;
    const std::string line(100, 'x');
    const std::int64_t high = ((std::int64_t{1} << 62) / PROGRESS_INTERVAL) * PROGRESS_INTERVAL;
    const std::int64_t low = 64 * PROGRESS_INTERVAL;
    for (std::size_t short_of_end = 0; short_of_end <= 120; ++short_of_end) {
        SCOPED_TRACE(std::to_string(short_of_end) + " bytes short of the buffer's end");
        const std::string filler(buffer - short_of_end, '.');
        const std::string expected = filler + progress_numbers(high, 12 * PROGRESS_INTERVAL) + filler + line +
                                     progress_numbers(low, 3 * PROGRESS_INTERVAL);
        EXPECT_EQ(printed_by([&] {
                      print(filler.c_str());
                      print_due_progress(0, high, high + 12 * PROGRESS_INTERVAL, false);
                      print(filler.c_str());
                      print(line.c_str());
                      print_due_progress(0, low, low + 3 * PROGRESS_INTERVAL, false);
                  }),
                  expected);
    }
}

// The span after a run of calls on a store that takes a fixed time for
// each call and a time for each byte, from the first span of a piece.
struct StoreCalls {
    bool moved_all;  // or cut short, to a third
    std::int64_t nanoseconds_per_call;
    std::int64_t nanoseconds_per_mib;
    int times;
};

struct PaceCase {
    const char* name;
    std::vector<StoreCalls> calls;
    std::int64_t span;  // the span after them
};

TEST(SpanRule, FollowsTheThroughputOfThePiecesRecentCalls)
{
    const std::int64_t ms = 1000000;
    const std::int64_t mib = 1 << 20;
    // 1 MB/s, in nanoseconds per MiB.
    const std::int64_t mb_per_second = 1048576000;
    const PaceCase cases[] = {
        {"a quick first call grows it to four times what the piece moved",
         {{true, 0, 10000, 1}},
         FIRST_SPAN * MOST_AHEAD},
        // 128 KiB, then 512 KiB: 640 KiB moved, so 2.5 MiB, not 4 MiB.
        {"quick calls grow it to four times what the piece moved",
         {{true, 0, 10000, 2}},
         80 * PROGRESS_INTERVAL},
        // 20 MB/s after a quick start, as a throttle gives its first
        // allowance at once: the span goes back to the 30 intervals.
        {"a quick start on slow storage",
         {{true, 0, 10000, 2}, {true, 0, mb_per_second / 20, 12}},
         30 * PROGRESS_INTERVAL},
        {"quick calls reach the longest span", {{true, 0, 10000, 8}}, LONGEST_SPAN},
        {"calls cut short never grow it", {{false, 0, 10000, 3}}, FIRST_SPAN},
        // Six quick calls cut short move 256 KiB, so four times what the
        // piece moved allows 1.5 MiB after the next one: eightfold is less.
        {"a quick call after calls cut short grows it eightfold at most",
         {{false, 0, 10000, 6}, {true, 0, 10000, 1}},
         FIRST_SPAN * MOST_GROWTH},
        {"a slow call halves it at most", {{true, 0, 100 * mb_per_second, 1}}, FIRST_SPAN / 2},
        // A store that charges for each request gets 64 KiB ones from the
        // kernel: a shorter span would only add requests.
        {"at 1 MB/s a span is 64 KiB, the shortest", {{true, 0, mb_per_second, 6}}, 2 * PROGRESS_INTERVAL},
        {"at 20 MB/s a span is the 30 intervals that take under 50 ms",
         {{true, 0, mb_per_second / 20, 6}},
         30 * PROGRESS_INTERVAL},
        {"a piece cached at first and then on slow storage",
         {{true, 0, 10000, 6}, {true, 0, mb_per_second, 40}},
         SHORTEST_SPAN},
        // Every call took 100 ms, whatever its length: the half-length span
        // took no less time than the first, so the span goes back and stays.
        {"a store bound by its cost per request", {{true, 100 * ms, 0, 8}}, FIRST_SPAN},
        // 45 ms a call and 80 ms a MiB: 128 KiB take 55 ms, so the span
        // shrinks to 96 KiB, which take 52.5 ms: still slow, and saving
        // under a quarter, so the span goes back to 128 KiB and stays.
        {"a store slow for each call and each byte", {{true, 45 * ms, 80 * ms, 8}}, FIRST_SPAN},
        // 31 ms a call and 192 ms a MiB: 128 KiB take 55 ms, so the span
        // shrinks to 96 KiB, which take 49 ms: about as long, but quick
        // enough, so no floor is set and the span stays at 96 KiB.
        {"a shorter span that took about as long but was quick enough",
         {{true, 31 * ms, 192 * ms, 6}},
         3 * PROGRESS_INTERVAL},
        {"one quick call among slow ones does not double it",
         {{true, 0, mb_per_second / 20, 30}, {true, 0, 1 * ms, 1}},
         40 * PROGRESS_INTERVAL},
    };
    for (const PaceCase& c : cases) {
        Pace pace = FIRST_PACE;
        for (const StoreCalls& calls : c.calls)
            for (int i = 0; i < calls.times; ++i) {
                const std::int64_t moved = calls.moved_all ? pace.span : pace.span / 3;
                const Pace last = pace;
                pace = next_pace(pace, pace.span, moved,
                                 calls.nanoseconds_per_call + moved * calls.nanoseconds_per_mib / mib);
                // From one call to the next: eightfold at most, and four
                // times what the piece has moved; half at least.
                EXPECT_LE(pace.span, MOST_GROWTH * last.span) << c.name;
                EXPECT_LE(pace.span, std::max(MOST_AHEAD * pace.moved, pace.shortest)) << c.name;
                EXPECT_GE(2 * pace.span, last.span) << c.name;
            }
        EXPECT_EQ(pace.span, c.span) << c.name;
        EXPECT_EQ(pace.span % PROGRESS_INTERVAL, 0) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Spans, ProgressRule, testing::ValuesIn(SPAN_PATTERNS),
                         [](const testing::TestParamInfo<SpanPattern>& info) { return info.param.name; });

}  // namespace
