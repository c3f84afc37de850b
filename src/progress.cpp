#include "progress.h"
#include "transcript.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the totals' text is assembled in words for a little-endian machine"
#endif

// The numbers are made in place in the transcript's buffer, and printed as
// it fills or a call ends: on a terminal, where standard output is
// unbuffered, a write for each number would cost more than the copy. One
// number, written in whole words, reaches this far past where it begins:
// the 16 bytes of the digits above the last eight, or those, the eight and
// a blank.
static const std::size_t ROOM_FOR_ONE = 32;
static_assert(ROOM_FOR_ONE <= MOST_MADE_PAST_ROOM, "a number may run past the transcript's room");

// In one word, one decimal digit a byte, the least significant first.
static const std::uint64_t EVERY_BYTE = 0x0101010101010101;
static const std::uint64_t INTERVAL_DIGITS = 0x0000000302070608;  // 32768
static const std::int64_t WORD_LIMIT = 100000000;                 // 10^8, the first total with a ninth digit

// Past 10^8 the totals are made four at a time where they can be, each from
// the last of the four before: the four additions then do not wait on one
// another, as those of totals made each from the one before do.
static const std::int64_t GROUP_SIZE = 4;
static const std::uint64_t GROUP_DIGITS[GROUP_SIZE] = {
    INTERVAL_DIGITS,
    0x0000000605050306,  // 65536
    0x0000000908030004,  // 98304
    0x0000010301000702,  // 131072
};

// The last total printed, kept as its text so that the next one, the
// interval further on, is found by adding digits instead of dividing: the
// last eight digits as a word, and the digits above them as text.
struct CountedTotal {
    std::int64_t total;
    std::uint64_t low_digits;
    std::size_t leading_zeros;  // of the low digits, where no digit stands above them
    std::size_t high_length;
    char high_text[16];  // a total below 2^63 has at most 11 digits above its last eight
};

// Adds two words of digits; `carry` says whether the sum reached 10^8. Each
// byte is first raised by 246, so that a byte whose digits add up to 10 or
// more carries into the next one by itself; the bytes that did not carry
// (their top bit is still set) then lose the 246 again, as 256 less 10 in
// shifts: each total waits on the one before, and a multiplication would
// take longer.
static std::uint64_t add_digits(std::uint64_t digits, std::uint64_t addend, bool& carry)
{
    const std::uint64_t raised = digits + addend + 246 * EVERY_BYTE;
    const std::uint64_t kept = (raised >> 7) & EVERY_BYTE;
    carry = (kept >> 56) == 0;
    return raised - (kept << 8) + (kept << 3) + (kept << 1);
}

// The word's digits as text, the most significant first.
static std::uint64_t as_text(std::uint64_t digits)
{
    digits = (digits >> 32) | (digits << 32);
    digits = ((digits & 0xFFFF0000FFFF0000) >> 16) | ((digits & 0x0000FFFF0000FFFF) << 16);
    digits = ((digits & 0xFF00FF00FF00FF00) >> 8) | ((digits & 0x00FF00FF00FF00FF) << 8);
    return digits | ('0' * EVERY_BYTE);
}

// How many of the word's eight digits stand before its first significant
// one; the last digit always counts, so that 0 is written as one digit. A
// digit's byte is 9 at most, so the zero bits above it are whole bytes.
static std::size_t leading_zeros(std::uint64_t digits)
{
    return static_cast<std::size_t>(__builtin_clzll(digits | 1)) / 8;
}

static CountedTotal counting_from(std::int64_t total)
{
    CountedTotal counted = {total, 0, 0, 0, {}};
    std::int64_t low = total % WORD_LIMIT;
    for (int digit = 0; digit < 8; ++digit, low /= 10)
        counted.low_digits |= static_cast<std::uint64_t>(low % 10) << (8 * digit);
    counted.leading_zeros = leading_zeros(counted.low_digits);
    const std::int64_t high = total / WORD_LIMIT;
    if (high > 0)
        counted.high_length = static_cast<std::size_t>(
            std::to_chars(counted.high_text, counted.high_text + sizeof counted.high_text, high).ptr -
            counted.high_text);
    return counted;
}

// Moves the total on by one interval.
static inline void count_one_interval(CountedTotal& counted)
{
    bool carry;
    counted.low_digits = add_digits(counted.low_digits, INTERVAL_DIGITS, carry);
    counted.total += PROGRESS_INTERVAL;
    // Past 10^8 the digits above the word move on, which is rare enough to
    // be done afresh; below it the total may have gained a digit.
    if (carry)
        counted = counting_from(counted.total);
    else if (counted.high_length == 0)
        counted.leading_zeros = leading_zeros(counted.low_digits);
}

// Writes the total and a blank at `at`, and gives back where they end. The
// copies are of whole words, past the end of the text, which the next
// number or the room past the end of the transcript's buffer takes.
static inline char* written(const CountedTotal& counted, char* at)
{
    std::memcpy(at, counted.high_text, sizeof counted.high_text);
    at += counted.high_length;
    const std::size_t skipped = counted.high_length == 0 ? counted.leading_zeros : 0;
    const std::uint64_t text = as_text(counted.low_digits) >> (8 * skipped);
    std::memcpy(at, &text, sizeof text);
    at += 8 - skipped;
    *at = ' ';
    return at + 1;
}

// Writes at `at` as many of the totals after `counted` up to `after` as go
// in whole groups, and gives back where they end. None go below 10^8, where
// a total may gain a digit, and the groups stop before one whose last total
// carries out of the last eight digits, which moves the digits above them,
// or would begin past `full`.
static inline char* written_in_groups(CountedTotal& counted, std::int64_t after, char* at, const char* full)
{
    if (counted.high_length == 0)
        return at;
    std::int64_t due = (after - counted.total) / PROGRESS_INTERVAL;
    const std::int64_t length = static_cast<std::int64_t>(counted.high_length) + 9;
    for (; due >= GROUP_SIZE && at + (GROUP_SIZE - 1) * length <= full; due -= GROUP_SIZE) {
        const std::uint64_t group_start = counted.low_digits;
        bool carry;
        add_digits(group_start, GROUP_DIGITS[GROUP_SIZE - 1], carry);
        if (carry)
            break;
        for (const std::uint64_t step : GROUP_DIGITS) {
            counted.low_digits = add_digits(group_start, step, carry);
            at = written(counted, at);
        }
        counted.total += GROUP_SIZE * PROGRESS_INTERVAL;
    }
    return at;
}

static CountedTotal last_printed = {-1, 0, 0, 0, {}};

// A block loop sees the total at the end of every block of a piece and at
// the piece's end. In a piece that begins on a multiple of the block size,
// the block ends are the multiples of the block size, so every multiple of
// the interval that the total passes is seen. In a piece that begins off
// them, no block end is on such a multiple, and only the piece's end can
// land on the interval.
void print_due_progress(std::int64_t piece_start, std::int64_t before, std::int64_t after, bool piece_ended)
{
    std::size_t room;
    char* begun = room_to_make(room);
    char* at = begun;
    // Where the room ends: the last place where a number may begin.
    char* full = begun + room;
    CountedTotal counted = last_printed;
    if (piece_start % COPY_BLOCK_SIZE == 0) {
        const std::int64_t first = (before / PROGRESS_INTERVAL + 1) * PROGRESS_INTERVAL;
        if (first <= after && first != counted.total + PROGRESS_INTERVAL)
            counted = counting_from(first - PROGRESS_INTERVAL);
        for (std::int64_t total = first; total <= after; total = counted.total + PROGRESS_INTERVAL) {
            char* const grouped = written_in_groups(counted, after, at, full);
            if (grouped != at) {
                at = grouped;
            } else {
                count_one_interval(counted);
                at = written(counted, at);
            }
            if (at > full) {
                print_made(static_cast<std::size_t>(at - begun));
                begun = at = room_to_make(room);
                full = begun + room;
            }
        }
    } else if (piece_ended && after > piece_start && after % PROGRESS_INTERVAL == 0) {
        counted = counting_from(after);
        at = written(counted, at);
    }
    last_printed = counted;
    if (at > begun)
        print_made(static_cast<std::size_t>(at - begun));
}
