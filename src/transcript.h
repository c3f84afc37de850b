// The transcript on standard output: the piece lines, the progress numbers
// and the messages, gathered in a buffer of the tool's own where standard
// output is no terminal, and written out whole, whatever pace the stream
// takes them at.
#ifndef RESTOCK_TRANSCRIPT_H
#define RESTOCK_TRANSCRIPT_H

#include <cstddef>

// On a terminal every print is written at once, so that the numbers show
// as the copy passes them; elsewhere prints wait until the buffer is full
// or the transcript is written out.
void start_transcript(bool on_terminal);

void print(const char* text);
void print_bytes(const char* bytes, std::size_t count);

// Text made in place, in the transcript's own buffer, is printed without
// being copied there: room_to_make gives where it begins and, in `room`,
// how many bytes go there before the buffer is full; the text may run on
// past that by up to MOST_MADE_PAST_ROOM bytes, and print_made prints its
// first `count` bytes.
const std::size_t MOST_MADE_PAST_ROOM = 32;
char* room_to_make(std::size_t& room);
void print_made(std::size_t count);

// Writes a line on standard error, whole, whatever pace the stream takes
// it at.
void write_error_line(const char* line);

// Writes out what waits, so that everything printed so far has reached
// standard output.
void write_out_transcript();

// The system's reason for the first write of the transcript that failed;
// null when none did, or when the first that did failed because the reader
// of a pipe has gone, which other tools keep silent about too.
const char* transcript_failure();

#endif
