#include "transcript.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os.h"

// Room for the transcript between writes when standard output is no
// terminal: a run with pieces of a few hundred MiB prints less than this.
static const std::size_t OUTPUT_BUFFER_SIZE = 65536;
static char waiting[OUTPUT_BUFFER_SIZE + MOST_MADE_PAST_ROOM];
static std::size_t waiting_count = 0;
static bool unbuffered = false;

static bool failure_seen = false;
static const char* failure_reason = nullptr;

void start_transcript(bool on_terminal)
{
    // The stream itself keeps nothing back: a write that it refuses for now
    // would lose whatever its own buffer held, so the bytes wait here.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    unbuffered = on_terminal;
}

static void note_failure(int error)
{
    if (failure_seen)
        return;
    failure_seen = true;
    if (error != EPIPE) {
        errno = error;
        failure_reason = system_reason();
    }
}

// A stream left non-blocking by another program takes what it can and
// refuses the rest for now; the rest is written once it can take more. A
// write that a signal interrupted before it wrote anything is made again.
// False, with errno, when a write fails for good: its bytes are lost.
static bool write_all(std::FILE* stream, const char* bytes, std::size_t count)
{
    while (count > 0) {
        const std::size_t put = std::fwrite(bytes, 1, count, stream);
        bytes += put;
        count -= put;
        if (count == 0 || !std::ferror(stream))
            continue;
        const int error = errno;
        std::clearerr(stream);
        errno = error;
        if (error != EINTR && !wait_until_writable(stream)) {
            errno = error;
            return false;
        }
    }
    return true;
}

// A write of the transcript that fails loses its bytes; the later ones are
// still tried, as a terminal may take them.
static void write_whole(const char* bytes, std::size_t count)
{
    if (!write_all(stdout, bytes, count))
        note_failure(errno);
}

void write_error_line(const char* line)
{
    write_all(stderr, line, std::strlen(line));
}

void write_out_transcript()
{
    write_whole(waiting, waiting_count);
    waiting_count = 0;
}

// The buffer is filled to the last byte before it is written, so that a
// long transcript goes out in writes of the whole buffer.
void print_bytes(const char* bytes, std::size_t count)
{
    if (unbuffered) {
        write_whole(bytes, count);
        return;
    }
    while (count > 0) {
        const std::size_t room = OUTPUT_BUFFER_SIZE - waiting_count;
        const std::size_t taken = count < room ? count : room;
        std::memcpy(waiting + waiting_count, bytes, taken);
        waiting_count += taken;
        bytes += taken;
        count -= taken;
        if (waiting_count == OUTPUT_BUFFER_SIZE)
            write_out_transcript();
    }
}

char* room_to_make(std::size_t& room)
{
    room = OUTPUT_BUFFER_SIZE - waiting_count;
    return waiting + waiting_count;
}

// Text that runs past the buffer's end waits for the next write, which
// still takes the whole buffer.
void print_made(std::size_t count)
{
    waiting_count += count;
    if (unbuffered) {
        write_out_transcript();
        return;
    }
    if (waiting_count < OUTPUT_BUFFER_SIZE)
        return;
    const std::size_t past_end = waiting_count - OUTPUT_BUFFER_SIZE;
    write_whole(waiting, OUTPUT_BUFFER_SIZE);
    std::memmove(waiting, waiting + OUTPUT_BUFFER_SIZE, past_end);
    waiting_count = past_end;
}

void print(const char* text)
{
    print_bytes(text, std::strlen(text));
}

const char* transcript_failure()
{
    return failure_reason;
}
