// Helpers for the end-to-end tests: scratch folders, running the built tool
// in one, and a model of the transcript that a complete run prints.
#ifndef RESTOCK_TESTS_HARNESS_H
#define RESTOCK_TESTS_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace restock_test {

inline const char* const PIECE_NAMES[3] = {"stocka.dbf", "stockb.dbf", "stockc.dbf"};
inline const char TARGET[] = "stock.dbf";
inline const char OPEN_FAILED[] = "fopen failed.\n";
inline const char WRITE_FAILED[] = "\n*** Error writing to STOCK.DBF *** \n";
inline const char SUCCEEDED[] = "\n*** Successful reconstruction of STOCK.DBF *** \n";
// What the reason for a missing piece adds when stock.dbf is there, as
// after a complete run.
inline const char REBUILT_ALREADY[] = " (stock.dbf is there; it may have been rebuilt already)";

// The user the tool runs as where a case needs permissions to mean anything.
const uid_t UNPRIVILEGED_ID = 65534;

bool running_as_root();

// The tool the tests run: the native build unless the test program's
// command line names another (see take_tool_option). A tool whose name ends
// in ".exe" is a Windows build: its standard output ends lines with CR LF.
struct ToolUnderTest {
    std::string executable;
    std::string runner;                    // runs the tool, such as wine; empty for a native tool
    std::vector<std::string> environment;  // NAME=VALUE entries the runner needs
    bool windows = false;
};
const ToolUnderTest& tool_under_test();

// Takes one of --tool=PATH, --tool-runner=PATH, --tool-env=NAME=VALUE;
// false for anything else.
bool take_tool_option(const std::string& argument);

// Deterministic bytes of every value, CR, LF and 0x1A among them.
std::string random_bytes(std::size_t length, unsigned seed);

// A fresh folder, removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // From here on the folder is `sub` inside it (a link may lead there);
    // the whole first folder is still what goes at the end.
    void descend(const std::string& sub) { path_ += "/" + sub; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

    // Writes the three pieces and remembers them for the checks below.
    void write_pieces(const std::string& a, const std::string& b, const std::string& c);
    // Writes a stock.dbf from before the run, which a refused run must leave
    // as it is, and remembers it for the checks below.
    void write_old_target(const std::string& bytes);
    const std::optional<std::string>& old_target() const { return old_target_; }
    const std::string& piece(int index) const { return pieces_[index]; }
    // Changes or removes a piece as another program would during a run, and
    // remembers what it now is; the pieces joined as they were at the start
    // are remembered too. A changed piece is written in place, or written
    // to another name and renamed over the piece.
    void change_piece(int index, const std::string& bytes, bool renamed_over = false);
    void remove_piece(int index);
    // Renames another file over stock.dbf during a run; the run must leave
    // it as it is, failed or complete.
    void replace_target(const std::string& bytes);
    bool target_replaced() const { return target_replaced_; }
    const std::string& piece_at_start(int index) const { return pieces_at_start_[index]; }
    std::string joined_at_start() const
    {
        return pieces_at_start_[0] + pieces_at_start_[1] + pieces_at_start_[2];
    }
    std::string joined_pieces() const { return pieces_[0] + pieces_[1] + pieces_[2]; }
    // True when every piece is still there, byte for byte as written, but for
    // those removed on purpose.
    bool pieces_intact() const;
    bool pieces_gone() const;

    // Hands the folder and everything in it to the unprivileged user.
    void give_to_unprivileged() const;

private:
    std::string root_;
    std::string path_;
    std::string pieces_[3];
    bool removed_[3] = {false, false, false};
    std::optional<std::string> old_target_;
    std::string pieces_at_start_[3];
    bool target_replaced_ = false;
};

// Pieces of random bytes: of sizes that cross no boundary of note (70 000,
// 33 000 and 900 bytes), or of the sizes given.
void make_pieces(ScratchDir& dir);
void make_pieces(ScratchDir& dir, std::size_t a, std::size_t b, std::size_t c);

// A stock.dbf from before the run, for the cases that must keep or replace one.
inline const std::string OLD_TARGET = "an older stock.dbf that must survive";

// The line on standard error is checked as the Linux build words it: a
// Windows build gives the system's reasons in Windows' words.
bool words_as_on_linux();

// One piece: its length, and where its data lie; the rest is hole.
struct Extent {
    std::int64_t offset;
    std::int64_t length;
};

struct SparsePiece {
    std::int64_t size;
    std::vector<Extent> data;
};

// The bytes of the piece, zeros in its holes, the data random.
std::string piece_bytes(const SparsePiece& piece, unsigned seed);
// Writes the piece's data alone at `path`, which must exist, and sets its
// length: the rest is hole where the store keeps holes.
void write_sparse(const std::string& path, const SparsePiece& piece, const std::string& bytes);
// Writes the three pieces so, their data random from `seed` on, and
// remembers their bytes for the checks.
void write_sparse_pieces(ScratchDir& dir, const SparsePiece (&pieces)[3], unsigned seed);

// Reads a FIFO to its end in a thread of its own, from the time it is
// made; `received` waits for the end and gives what came.
class FifoReader {
public:
    explicit FifoReader(const std::string& path);
    ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    std::string received();

private:
    std::string bytes_;
    std::thread thread_;
};

// A scratch folder with a fresh tmpfs of `size` (as mount's size= takes it)
// mounted over it, unmounted when the object goes, however the test ends.
// The first files made on a fresh tmpfs get the same inode numbers as those
// of any other.
class ScratchTmpfs {
public:
    explicit ScratchTmpfs(const std::string& size = "8m");
    ~ScratchTmpfs();
    ScratchTmpfs(const ScratchTmpfs&) = delete;
    ScratchTmpfs& operator=(const ScratchTmpfs&) = delete;

    // Empty once mounted; otherwise why not.
    const std::string& why_not() const { return why_not_; }

    ScratchDir dir;

private:
    std::string why_not_;
};

// A scratch folder with a fresh XFS that shares extents between files
// (reflink) mounted over it, from an image in a scratch folder of its own;
// unmounted when the object goes, however the test ends.
class ScratchReflinkXfs {
public:
    ScratchReflinkXfs();
    ~ScratchReflinkXfs();
    ScratchReflinkXfs(const ScratchReflinkXfs&) = delete;
    ScratchReflinkXfs& operator=(const ScratchReflinkXfs&) = delete;

    // Empty once mounted; otherwise why not.
    const std::string& why_not() const { return why_not_; }

    ScratchDir dir;

private:
    ScratchDir image_;
    std::string why_not_;
};

// What the suite's FUSE passthrough imitates of the stores users keep their
// files on (tests/passthrough.py tells each mode): none of it by default.
struct PassthroughModes {
    bool refuse_link = false;                 // link() fails with EPERM (FAT32, exFAT)
    bool refuse_write_only_truncate = false;  // ftruncate on an O_WRONLY descriptor fails with EIO (smbnetfs)
    int time_step = 0;  // times in steps of 1 or 2 seconds, the change time the modification time
};

// A plain FUSE passthrough of `folder` mounted at `mount_point`, which must
// be an empty folder, unmounted when the object goes. Its server numbers
// its own inodes and, like libfuse 2's, cannot refuse to replace a name in
// a rename.
class PassthroughMount {
public:
    PassthroughMount(const std::string& folder, const std::string& mount_point,
                     const PassthroughModes& modes = {});
    ~PassthroughMount();
    PassthroughMount(const PassthroughMount&) = delete;
    PassthroughMount& operator=(const PassthroughMount&) = delete;

    // Empty once mounted; otherwise why not.
    const std::string& why_not() const { return why_not_; }

private:
    std::string mount_point_;
    pid_t server_ = -1;
    std::string why_not_;
};

// A scratch folder seen through a FUSE passthrough of a folder beside it:
// `dir` is the mounted view, unmounted when the object goes.
class ScratchPassthrough {
public:
    explicit ScratchPassthrough(const PassthroughModes& modes = {});

    // Empty once mounted; otherwise why not.
    const std::string& why_not() const { return mount_.why_not(); }

    ScratchDir dir;

private:
    PassthroughMount mount_;
};

// The stores that users keep dBASE files on, each a fresh image in a
// scratch folder of its own, mounted through the FUSE driver that Debian
// ships for it.
enum class ImageStore { FAT32, EXFAT, NTFS };
// "FAT32 (fusefat)", "exFAT (exfat-fuse)", "NTFS (ntfs-3g)".
std::string store_name(ImageStore store);

// A scratch folder on a fresh image of the store, 64 MiB, mounted through
// its FUSE driver, which runs in the foreground as a child of the test;
// unmounted, the driver waited for, when the object goes, however the test
// ends. Where the machine refuses (no root, no /dev/fuse, no driver, no
// loop device for exFAT), why_not says why and nothing is mounted.
class ScratchImageStore {
public:
    explicit ScratchImageStore(ImageStore store);
    ~ScratchImageStore();
    ScratchImageStore(const ScratchImageStore&) = delete;
    ScratchImageStore& operator=(const ScratchImageStore&) = delete;

    // Empty once mounted; otherwise why not.
    const std::string& why_not() const { return why_not_; }

    ScratchDir dir;

private:
    void mount_image(ImageStore store);
    ScratchDir image_;
    pid_t driver_ = -1;
    std::string mount_point_;
    std::string why_not_;
};

// The stores above, in the order tests go through them.
inline const ImageStore IMAGE_STORES[] = {ImageStore::FAT32, ImageStore::EXFAT, ImageStore::NTFS};

// A place to run the tool on: one of the image stores, or the suite's
// passthrough in the modes that imitate what a store does by its nature.
struct StorePlace {
    const char* name;  // as a test's name takes it
    bool on_image;     // an image store, `store`; otherwise the passthrough in `modes`
    ImageStore store;
    PassthroughModes modes;
    bool coarse_times;  // times in steps of a second or more, no change time of its own
};

inline const StorePlace STORE_PLACES[] = {
    {"fat32", true, ImageStore::FAT32, {}, true},
    {"exfat", true, ImageStore::EXFAT, {}, true},
    {"ntfs", true, ImageStore::NTFS, {}, false},
    {"passthrough_refusing_link", false, ImageStore::FAT32, {true, false, 0}, false},
    {"passthrough_refusing_write_only_truncate", false, ImageStore::FAT32, {false, true, 0}, false},
    {"passthrough_whole_second_times", false, ImageStore::FAT32, {false, false, 1}, true},
    {"passthrough_two_second_times", false, ImageStore::FAT32, {false, false, 2}, true},
};

// A scratch folder on such a place, mounted as the place asks, unmounted
// when the object goes; why_not says why where the machine refuses it.
class ScratchStorePlace {
public:
    explicit ScratchStorePlace(const StorePlace& place);

    const std::string& why_not() const { return image_ ? image_->why_not() : passthrough_->why_not(); }
    ScratchDir& dir() { return image_ ? image_->dir : passthrough_->dir; }

private:
    std::unique_ptr<ScratchImageStore> image_;
    std::unique_ptr<ScratchPassthrough> passthrough_;
};

// The names in the folder that a run gives a piece while it deletes it, in
// order.
std::vector<std::string> hidden_names(const ScratchDir& dir);

struct RunOptions {
    std::vector<std::string> arguments;
    // Run as UNPRIVILEGED_ID; only possible, and only needed, as root.
    bool unprivileged = false;
    // The file size limit, as `ulimit -f` sets it: SIGXFSZ stays at its
    // default, which ends a process that does not ignore it.
    std::optional<off_t> file_size_limit;
    // Extra NAME=VALUE entries for the tool's environment.
    std::vector<std::string> environment;
    // A program (full path first) that runs the tool, such as valgrind.
    std::vector<std::string> wrapper;
    // Standard output goes into this file of the folder instead of the
    // pipe: emptied first, as by `>`, or added to, as by `>>`.
    std::string output_file;
    bool append_output = false;
    // Opened for reading and writing at its start, as by `1<>`.
    bool output_read_write = false;
    // The same for standard error: into a file of the folder, emptied or
    // added to, or into wherever standard output goes, as by `2>&1`.
    std::string error_file;
    bool append_error = false;
    bool error_into_output = false;
    // The tool starts with standard input, output and error closed.
    bool closed_standard_streams = false;
    // The tool starts with standard output alone closed, as by `>&-`;
    // standard error goes where it would.
    bool closed_output = false;
    // A signal the tool starts with blocked, as some programs start their
    // children; 0 for none, as a shell starts it.
    int blocked_signal = 0;
};

struct RunResult {
    int status;  // the exit status, or 128 + the signal that ended the tool
    // What the tool printed, with its line ends as "\n" whatever the tool's
    // platform: a Windows tool's CR LF is checked and then turned into LF.
    std::string out;
    // What it printed on standard error, with any CR left out.
    std::string err;
};

// The line that a run ending with status 1 writes on standard error, as
// the Linux build words it: "restock: NAME: REASON".
std::string error_line(const std::string& name, const std::string& reason);

// Text the tool printed into a file, with a Windows tool's CR LF line ends
// checked and turned into LF, as in RunResult::out.
std::string as_plain_text(const std::string& printed);

// The words as the argument vector that exec takes, pointing into them,
// with the null at its end.
std::vector<char*> exec_vector(std::vector<std::string>& words);
// The environment a run of the tool gets: this process's, with the tool's
// own settings and `extra` added.
std::vector<std::string> tool_environment(const std::vector<std::string>& extra = {});

// Sets SIGPIPE aside while the test feeds a FIFO whose reader may have
// ended: the write then fails instead of ending the test. The tool itself
// starts with the signal at its default all the same.
struct PipeSignalIgnored {
    PipeSignalIgnored();
    ~PipeSignalIgnored();
    PipeSignalIgnored(const PipeSignalIgnored&) = delete;
    PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;
    void (*saved)(int);
};

// Runs the tool in `dir` with standard output on a pipe and returns what it
// printed and how it ended.
RunResult run_restock(const std::string& dir, const RunOptions& options = {});

// Starts the tool in `dir` with standard output on `out_fd` and standard
// error on `err_fd` (or the test's own); the caller collects it with
// wait_restock.
pid_t start_restock(const std::string& dir, const RunOptions& options, int out_fd, int err_fd = -1);
int wait_restock(pid_t child);
// The status that wait_restock gives for a status that wait() reported.
int exit_status(int wait_status);

// A run started with its standard output on a pipe, to be finished later,
// for tests that act while it runs.
struct StartedRun {
    pid_t child;
    int output;  // the reading ends of the pipes of standard output
    int errors;  // and of standard error
};
StartedRun start_restock_on_pipe(const std::string& dir, const RunOptions& options = {});
// Reads what the run prints until it closes its output and its standard
// error, then waits for it.
RunResult finish_restock(const StartedRun& run);
// The two ends of what the tool writes its standard output to.
struct OutputEnds {
    int tool_end;
    int reader_end;
};

// A pseudo-terminal in raw mode, so that line ends arrive as the tool wrote
// them.
OutputEnds open_terminal();
// Reads the terminal's side until no writer is left, and closes it.
std::string read_terminal_to_end(int reader_end);
// Runs the tool with standard output on a terminal, as a user's shell gives
// it (set raw, so that line ends arrive as the tool wrote them), and
// standard error on a pipe. The tool prints on a terminal unbuffered: each
// message and each run of numbers is a write of its own.
RunResult run_on_terminal(const std::string& dir, const RunOptions& options);
// Reads the descriptor to its end and closes it.
std::string read_to_end(int fd);

// What a complete run prints for pieces of these sizes: each piece's line,
// then each running total that lands on a multiple of 32768 at the end of a
// 512-byte block or of a piece, then the success message.
std::string piece_line(const std::string& name);
std::string progress_numbers(std::int64_t copied_before, std::int64_t piece_size);
// The numbers of a piece that starts once `copied_before` bytes are in
// stock.dbf, seen when the copy stops at `reached`, before the piece's end:
// the totals at the ends of its blocks.
std::string numbers_before_the_end(std::int64_t copied_before, std::int64_t reached);
std::string expected_transcript(std::int64_t size_a, std::int64_t size_b, std::int64_t size_c);
// What a run prints before its error message when a write fails once
// `reached` bytes are in stock.dbf: the lines of the pieces begun and the
// totals seen at the ends of the blocks that reached the file.
std::string transcript_until_write_failure(const std::size_t (&sizes)[3], std::int64_t reached);

// Says which pieces a complete run may leave in place, intact: none, the one
// of this index, any of them (a check before a deletion failed), or all of
// them, which it must (stock.dbf is no ordinary file and keeps no bytes).
const int NO_PIECE_KEPT = -1;
const int ANY_PIECES_KEPT = 3;
const int EVERY_PIECE_KEPT = 4;

// The promise every run must keep, whatever went wrong: either it succeeded
// (status 0, the whole transcript, stock.dbf is the pieces joined, the pieces
// gone but for those that `may_stay`), or it failed (status 1, one error
// message as the last thing printed after a part of the transcript, no
// success message, every piece as it is, and stock.dbf, if there, a prefix
// of the pieces joined, now or as they were at the start, or the old
// stock.dbf untouched).
testing::AssertionResult outcome_is_safe(const ScratchDir& dir, const RunResult& run,
                                         int may_stay = NO_PIECE_KEPT);

// strace, for the tests that watch the tool's system calls.
extern const char STRACE[];

// Empty when strace can trace the tool here, or why it cannot; its probe
// leaves a trace in `traces`.
std::string why_strace_cannot_trace(const ScratchDir& traces);

// What the tool told the system of reading ahead, file by file, in an
// strace -y trace of fadvise64: "RANDOM NORMAL" for a piece read first
// without read-ahead and then with it.
std::map<std::string, std::string> read_ahead_advice(const std::string& trace);

}  // namespace restock_test

#endif
