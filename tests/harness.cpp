/*
 * Runs a tool as a child process on files in a scratch folder, collects what it prints, and judges
 * whether its exit status, its transcript and the files it leaves fit together. ScratchDir keeps
 * in memory the bytes it wrote, so that outcome_is_safe can compare them with the disk after a
 * run. A run goes from start_restock, which forks and sets up the child, through readers that
 * drain its pipes or terminal, to wait_restock, which gives the exit code. The choice of tool is
 * shared state that take_tool_option changes, so options have to be taken before the first run.
 * The mount classes put the scratch folder on other file systems and set why_not_ when they
 * cannot.
 */
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace restock_test {

bool running_as_root()
{
    return geteuid() == 0;
}

namespace {

// The one record of the tool, made on first use. It starts as the executable named at build time,
// with no runner, no extra settings and not as a Windows tool. The mutable reference stays inside
// this namespace; tool_under_test hands out a const one.
ToolUnderTest& chosen_tool()
{
    static ToolUnderTest tool{RESTOCK_EXECUTABLE, "", {}, false};
    return tool;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    // compare clamps the count to the text's length, so a text shorter than the prefix is simply
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix)
{
    // The size is tested first: for a shorter text the subtraction would wrap around and compare
    // would throw.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Turns the CR LF line ends of a Windows tool into LF; throws at a line end
// of any other form, which such a tool must never print.
std::string with_plain_line_ends(const std::string& printed)
{
    std::string plain;
    // At the CR of "a\r\nb" the look-ahead finds the LF, the index moves on to it, and just the LF
    // is kept, giving "a\nb". An LF that the loop meets as its current character therefore had no
    // CR before it, and throws.
    for (std::size_t at = 0; at < printed.size(); ++at) {
        const bool cr_lf = printed[at] == '\r' && at + 1 < printed.size() && printed[at + 1] == '\n';
        if (printed[at] == '\n' || (printed[at] == '\r' && !cr_lf))
            throw std::runtime_error("the Windows tool printed a line end other than CR LF:\n" + printed);
        if (cr_lf)
            ++at;
        plain += printed[at];
    }
    return plain;
}

}  // namespace

std::string as_plain_text(const std::string& printed)
{
    return tool_under_test().windows ? with_plain_line_ends(printed) : printed;
}

const ToolUnderTest& tool_under_test()
{
    return chosen_tool();
}

// Returns false for an argument that is none of its three options, which leaves it to the caller.
// A later --tool= or --tool-runner= replaces the earlier one, while each --tool-env= adds a
// setting.
bool take_tool_option(const std::string& argument)
{
    ToolUnderTest& tool = chosen_tool();
    const std::string executable = "--tool=", runner = "--tool-runner=", setting = "--tool-env=";
    if (starts_with(argument, executable)) {
        tool.executable = argument.substr(executable.size());
        // The .exe ending alone decides whether line ends and the file-size signal are handled the
        // Windows way.
        tool.windows = ends_with(tool.executable, ".exe");
    } else if (starts_with(argument, runner)) {
        tool.runner = argument.substr(runner.size());
    } else if (starts_with(argument, setting)) {
        tool.environment.push_back(argument.substr(setting.size()));
    } else {
        return false;
    }
    return true;
}

// The same length and seed give the same bytes again, since the standard fixes the sequence of
// mt19937_64, so a test can rebuild the content it expects.
std::string random_bytes(std::size_t length, unsigned seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(length, '\0');
    for (std::size_t at = 0; at < length; at += sizeof(std::uint64_t)) {
        const std::uint64_t word = generator();
        // The last word may be cut: for 900 bytes, 112 words fill 896 and the next gives 4 bytes.
        // Without the min, memcpy would write past the string.
        std::memcpy(&bytes[at], &word, std::min(sizeof word, length - at));
    }
    return bytes;
}

// The pieces end at totals of 70000, 103000 and 103900. progress_numbers then expects 32768 and
// 65536 in the first piece and nothing later: 98304 lies 28304 bytes into the second, which is no
// multiple of 512. Each piece has its own seed, so that swapped pieces show.
void make_pieces(ScratchDir& dir)
{
    dir.write_pieces(random_bytes(70000, 91), random_bytes(33000, 92), random_bytes(900, 93));
}

void make_pieces(ScratchDir& dir, std::size_t a, std::size_t b, std::size_t c)
{
    dir.write_pieces(random_bytes(a, 21), random_bytes(b, 22), random_bytes(c, 23));
}

bool words_as_on_linux()
{
    return !tool_under_test().windows;
}

// Builds the content as a reader sees it, with zeros for the holes and seeded bytes in the
// extents. The extents must lie within piece.size, since they index both strings.
std::string piece_bytes(const SparsePiece& piece, unsigned seed)
{
    std::string bytes(static_cast<std::size_t>(piece.size), '\0');
    const std::string data = random_bytes(static_cast<std::size_t>(piece.size), seed);
    // Each extent takes its bytes from the same offset of data, so that a block copied to a wrong
    // place shows in a comparison.
    for (const Extent& extent : piece.data)
        bytes.replace(static_cast<std::size_t>(extent.offset), static_cast<std::size_t>(extent.length), data,
                      static_cast<std::size_t>(extent.offset), static_cast<std::size_t>(extent.length));
    return bytes;
}

// Writes just the extents and leaves gaps for the rest: one extent of 4096 bytes at offset 4096
// has a gap before it and, in a larger piece, one after it. The file must already exist, because
// the unlink is asserted.
void write_sparse(const std::string& path, const SparsePiece& piece, const std::string& bytes)
{
    ASSERT_EQ(unlink(path.c_str()), 0);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0);
    for (const Extent& extent : piece.data)
        ASSERT_EQ(pwrite(file, bytes.data() + extent.offset, static_cast<std::size_t>(extent.length),
                         extent.offset),
                  extent.length);
    // The writes end the file at its furthest extent; ftruncate brings it to full size and so
    // makes the trailing hole. A piece without extents becomes one hole.
    ASSERT_EQ(ftruncate(file, piece.size), 0);
    ASSERT_EQ(close(file), 0);
}

// write_pieces goes first: it records the bytes for later checks and creates the files that
// write_sparse unlinks. A failed ASSERT returns from write_sparse alone, so the loop still goes on
// to the next piece.
void write_sparse_pieces(ScratchDir& dir, const SparsePiece (&pieces)[3], unsigned seed)
{
    std::string bytes[3];
    for (int i = 0; i < 3; ++i)
        bytes[i] = piece_bytes(pieces[i], seed + static_cast<unsigned>(i));
    dir.write_pieces(bytes[0], bytes[1], bytes[2]);
    for (int i = 0; i < 3; ++i)
        write_sparse(dir.file(PIECE_NAMES[i]), pieces[i], bytes[i]);
}

// Opening a FIFO for reading blocks until a writer opens it, so a thread does it and the caller
// can go on to start that writer. bytes_ belongs to the thread until the join; a failed open
// leaves it empty.
FifoReader::FifoReader(const std::string& path)
    : thread_([this, path] {
          const int fifo = open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fifo >= 0)
              bytes_ = read_to_end(fifo);
      })
{
}

// Destroying a joinable std::thread would end the program. The join waits until the stream has
// come to its end.
FifoReader::~FifoReader()
{
    if (thread_.joinable())
        thread_.join();
}

std::string FifoReader::received()
{
    if (thread_.joinable())
        thread_.join();
    return bytes_;
}

// Makes a pseudo-terminal pair, so that the tool finds a terminal on its output while the test
// reads the other end. The caller owns both descriptors.
OutputEnds open_terminal()
{
    // grantpt and unlockpt have to come before the tool's end can be opened. O_NOCTTY keeps the
    // terminal from becoming the controlling one of the test process.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const int tool_end = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings;
    if (tool_end < 0 || tcgetattr(tool_end, &settings) != 0)
        throw std::runtime_error("cannot open the pseudo-terminal");
    // Raw mode turns off output processing, which could send an LF on as CR LF and make the text
    // differ from what a pipe would carry.
    cfmakeraw(&settings);
    tcsetattr(tool_end, TCSANOW, &settings);
    return {tool_end, terminal};
}

// The terminal reads as failed once the tool, its last writer, is gone.
std::string read_terminal_to_end(int reader_end)
{
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = read(reader_end, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    close(reader_end);
    return shown;
}

// Standard output goes to the terminal and standard error to a pipe, which keeps them apart. The
// errors wait in their pipe until the terminal has been read to its end.
RunResult run_on_terminal(const std::string& dir, const RunOptions& options)
{
    const OutputEnds terminal = open_terminal();
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    const pid_t child = start_restock(dir, options, terminal.tool_end, errors[1]);
    // While the parent keeps its copies open, the tool is not the last writer, and the reads below
    // would not come to an end.
    close(terminal.tool_end);
    close(errors[1]);
    const std::string shown = read_terminal_to_end(terminal.reader_end);
    RunResult result{0, shown, read_to_end(errors[0])};
    result.status = wait_restock(child);
    return result;
}

ScratchDir::ScratchDir()
{
    // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards. Both
    // members start as this folder: the destructor removes root_, while give_to_unprivileged works
    // on path_.
    std::string pattern = (fs::temp_directory_path() / "restock-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // A test may have taken rights from the folder, which would stop remove_all, so the owner's
    // are added back first. Errors are dropped because a destructor must not throw.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The flush brings a late write error, such as a full disk, to light; the stream's destructor
    // would swallow it. A failed open ends here too.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file(name));
}

std::string ScratchDir::read(const std::string& name) const
{
    // Opening at the end lets tellg give the size, so the string gets its full length at once. For
    // an empty file the read of zero bytes succeeds.
    std::ifstream in(file(name), std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + file(name));
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot read " + file(name));
    return bytes;
}

bool ScratchDir::exists(const std::string& name) const
{
    std::error_code ignored;
    // symlink_status looks at the name itself, so a dangling link counts as existing. A name whose
    // status cannot be had counts as absent.
    return fs::exists(fs::symlink_status(file(name), ignored));
}

// Keeps two records: pieces_ follows later changes, while change_piece leaves pieces_at_start_
// alone. outcome_is_safe takes the transcript's sizes from the start and compares the files with
// the current bytes.
void ScratchDir::write_pieces(const std::string& a, const std::string& b, const std::string& c)
{
    pieces_[0] = a;
    pieces_[1] = b;
    pieces_[2] = c;
    for (int i = 0; i < 3; ++i)
        write(PIECE_NAMES[i], pieces_[i]);
    for (int i = 0; i < 3; ++i)
        pieces_at_start_[i] = pieces_[i];
}

// With renamed_over the name leads to a new file, and a process that has the old one open goes on
// reading the old bytes. Otherwise the same file is truncated and rewritten under its reader.
void ScratchDir::change_piece(int index, const std::string& bytes, bool renamed_over)
{
    pieces_[index] = bytes;
    if (!renamed_over) {
        write(PIECE_NAMES[index], bytes);
        return;
    }
    write("renamed.tmp", bytes);
    fs::rename(file("renamed.tmp"), file(PIECE_NAMES[index]));
}

void ScratchDir::remove_piece(int index)
{
    // The mark makes pieces_intact demand that the name is absent instead of comparing its bytes.
    removed_[index] = true;
    fs::remove(file(PIECE_NAMES[index]));
}

// Puts a new file over the target by a rename, so the name never shows a half-written one.
// target_replaced_ makes outcome_is_safe expect these bytes, not the joined pieces, after status
// 0.
void ScratchDir::replace_target(const std::string& bytes)
{
    old_target_ = bytes;
    target_replaced_ = true;
    write("renamed.tmp", bytes);
    fs::rename(file("renamed.tmp"), file(TARGET));
}

void ScratchDir::write_old_target(const std::string& bytes)
{
    // The bytes are kept because outcome_is_safe accepts a failed run that left the old target as
    // it was.
    old_target_ = bytes;
    write(TARGET, bytes);
}

bool ScratchDir::pieces_intact() const
{
    // Existence is tested before the bytes are compared, since read throws for a missing file.
    for (int i = 0; i < 3; ++i)
        if (removed_[i] ? exists(PIECE_NAMES[i])
                        : !exists(PIECE_NAMES[i]) || read(PIECE_NAMES[i]) != pieces_[i])
            return false;
    return true;
}

bool ScratchDir::pieces_gone() const
{
    for (const char* name : PIECE_NAMES)
        if (exists(name))
            return false;
    return true;
}

// Covers the folder and its direct entries, not what lies deeper. lchown changes a link itself
// rather than the file it leads to.
void ScratchDir::give_to_unprivileged() const
{
    if (chown(path_.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + path_);
    for (const auto& entry : fs::directory_iterator(path_))
        if (lchown(entry.path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0)
            throw std::system_error(errno, std::generic_category(), "chown " + entry.path().string());
}

// An empty why_not_ means that the mount stands, and the destructor relies on it, so each failure
// must leave a reason. The size goes into the mount options as given: 1m becomes size=1m.
ScratchTmpfs::ScratchTmpfs(const std::string& size)
{
    if (!running_as_root())
        why_not_ = "mounting a tmpfs needs root";
    else if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        why_not_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
}

ScratchTmpfs::~ScratchTmpfs()
{
    // MNT_DETACH takes the mount out of the tree even while a file on it is open, so the scratch
    // folder can be removed afterwards.
    if (why_not_.empty())
        umount2(dir.path().c_str(), MNT_DETACH);
}

ScratchReflinkXfs::ScratchReflinkXfs()
{
    // XFS takes no image under 300 MiB; the image file stays sparse.
    const std::string image = image_.file("xfs.img");
    if (!running_as_root()) {
        why_not_ = "mounting an XFS image needs root";
        return;
    }
    // truncate needs an existing file, so an empty one is made first. 320 << 20 is 335544320
    // bytes, above the minimum.
    std::ofstream(image).close();
    if (truncate(image.c_str(), 320 << 20) != 0) {
        why_not_ = std::string("cannot make an image file: ") + std::strerror(errno);
        return;
    }
    if (std::system(("mkfs.xfs -q -m reflink=1 '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
        why_not_ = "mkfs.xfs cannot make a reflink XFS (Debian: xfsprogs)";
        return;
    }
    if (std::system(("mount -o loop '" + image + "' '" + dir.path() + "' >/dev/null 2>&1").c_str()) != 0)
        why_not_ = "cannot loop-mount an XFS image here";
}

ScratchReflinkXfs::~ScratchReflinkXfs()
{
    // The loop device goes with the last use of the mount.
    if (why_not_.empty())
        umount2(dir.path().c_str(), MNT_DETACH);
}

// The folder the passthrough shows, and the empty one it is mounted on.
static std::string folders_for_passthrough(const ScratchDir& dir)
{
    fs::create_directory(dir.file("real"));
    fs::create_directory(dir.file("mnt"));
    return dir.file("real");
}

ScratchPassthrough::ScratchPassthrough(const PassthroughModes& modes)
    : mount_(folders_for_passthrough(dir), dir.file("mnt"), modes)
{
    // mount_ is built before this body runs, so both of its paths are taken from dir before
    // descend. PassthroughMount needs an existing mount point, which the helper has made by then.
    dir.descend("mnt");
}

// The rfind from position 0 is a test for a prefix. directory_iterator promises no order, so the
// names are sorted to make results comparable.
std::vector<std::string> hidden_names(const ScratchDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".stock", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The passthrough's command-line words for the modes.
static std::vector<std::string> passthrough_words(const PassthroughModes& modes)
{
    std::vector<std::string> words;
    if (modes.refuse_link)
        words.push_back("--refuse-link");
    if (modes.refuse_write_only_truncate)
        words.push_back("--refuse-write-only-truncate");
    if (modes.time_step == 1)
        words.push_back("--whole-second-times");
    if (modes.time_step == 2)
        words.push_back("--two-second-times");
    return words;
}

// Forks the server and then watches for the mount, as execv gives no sign of when the server is
// ready. A missing requirement sets why_not_ before anything is forked.
PassthroughMount::PassthroughMount(const std::string& folder, const std::string& mount_point,
                                   const PassthroughModes& modes)
{
    const char python[] = "/usr/bin/python3";
    if (!running_as_root() || access("/dev/fuse", R_OK | W_OK) != 0 || access(python, X_OK) != 0 ||
        std::system((std::string(python) + " -c 'import fusepy' 2>/dev/null").c_str()) != 0) {
        why_not_ = "a FUSE mount needs root, /dev/fuse and Debian's python3-fusepy";
        return;
    }
    // The device number of the bare folder is kept, because a mount shows itself as a changed
    // st_dev at the same path.
    struct stat before;
    if (stat(mount_point.c_str(), &before) != 0) {
        why_not_ = "no folder to mount on: " + mount_point;
        return;
    }
    std::vector<std::string> words = {python, PASSTHROUGH_SCRIPT};
    for (const std::string& word : passthrough_words(modes))
        words.push_back(word);
    words.push_back(folder);
    words.push_back(mount_point);
    // The vector is built before fork, so that the child has nothing left to do but execv and
    // _exit.
    std::vector<char*> argv = exec_vector(words);
    server_ = fork();
    if (server_ == 0) {
        execv(python, argv.data());
        _exit(127);
    }
    // 200 waits of 50 ms make 10 s. mount_point_ is set on success alone and tells the destructor
    // to unmount; server_ is set either way, so a server that did not mount in time is still
    // ended.
    for (int waited = 0; waited < 200; ++waited) {
        struct stat now;
        if (stat(mount_point.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
            mount_point_ = mount_point;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_not_ = "the FUSE passthrough did not mount within 10 s";
}

PassthroughMount::~PassthroughMount()
{
    if (!mount_point_.empty())
        umount2(mount_point_.c_str(), MNT_DETACH);
    // The test for a positive pid matters: kill with 0 or -1 would signal a whole group of
    // processes. The wait reaps the server, so that no zombie stays.
    if (server_ > 0) {
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
}

std::string store_name(ImageStore store)
{
    switch (store) {
    case ImageStore::FAT32:
        return "FAT32 (fusefat)";
    case ImageStore::EXFAT:
        return "exFAT (exfat-fuse)";
    case ImageStore::NTFS:
        return "NTFS (ntfs-3g)";
    }
    return "?";
}

namespace {

// What makes and mounts each store: the mkfs program and its options (the
// image's path follows them), the driver run in the foreground (the device and the mount
// point follow its program, its options after them), and the packages.
struct StoreTools {
    const char* mkfs;
    // These options become part of a shell line, so one string holds them; driver_options go to
    // execv and need a string for each word.
    const char* mkfs_options;
    const char* driver;
    std::vector<std::string> driver_options;
    bool needs_block_device;  // exfat-fuse, run as root, mounts only a block device
    const char* packages;
};

// The words that keep a driver in the foreground differ: -f, -d and no_detach. Without them the
// driver would fork away, and the pid that start_quietly returns would belong to a process already
// ended.
StoreTools tools_of(ImageStore store)
{
    switch (store) {
    case ImageStore::FAT32:
        return {"/usr/sbin/mkfs.fat", "-F 32", "/usr/bin/fusefat",
                {"-f", "-o", "rw+"},  false,   "dosfstools, fusefat"};
    case ImageStore::EXFAT:
        return {"/usr/sbin/mkfs.exfat",  "", "/usr/sbin/mount.exfat-fuse", {"-d"}, true,
                "exfatprogs, exfat-fuse"};
    case ImageStore::NTFS:
        return {"/usr/sbin/mkntfs", "-F -f -Q", "/usr/bin/ntfs-3g", {"-o", "no_detach"}, false, "ntfs-3g"};
    }
    return {};
}

// What the command printed, its last line end left out; empty when it failed.
std::string output_of(const std::string& command)
{
    std::FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    std::string printed;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        printed += chunk;
    if (pclose(pipe) != 0)
        return "";
    while (!printed.empty() && printed.back() == '\n')
        printed.pop_back();
    return printed;
}

// Starts the program with its output thrown away; -1 when it cannot fork.
pid_t start_quietly(std::vector<std::string> words)
{
    // The words are taken by value because the pointers made here lead into them and must stay
    // valid until execv.
    std::vector<char*> argv = exec_vector(words);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Waits up to `seconds` for the child to end; true when it did.
bool waited_for(pid_t child, int seconds)
{
    // 20 ticks of 50 ms make a second, so 10 seconds are 200 tries. A true result also means that
    // the child is reaped and its pid must not be used again.
    for (int tick = 0; tick < seconds * 20; ++tick) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

ScratchImageStore::ScratchImageStore(ImageStore store)
{
    const StoreTools tools = tools_of(store);
    if (!running_as_root() || access("/dev/fuse", R_OK | W_OK) != 0 || access(tools.driver, X_OK) != 0 ||
        access(tools.mkfs, X_OK) != 0)
        why_not_ = store_name(store) + " needs root, /dev/fuse and Debian's " + tools.packages;
    else
        mount_image(store);
}

void ScratchImageStore::mount_image(ImageStore store)
{
    const StoreTools tools = tools_of(store);
    const std::string image = image_.file("store.img");
    std::ofstream(image).close();
    if (truncate(image.c_str(), 64 << 20) != 0 ||
        std::system((std::string(tools.mkfs) + " " + tools.mkfs_options + " '" + image + "' >/dev/null 2>&1")
                        .c_str()) != 0) {
        why_not_ = "cannot make an image of " + store_name(store);
        return;
    }
    // A driver that accepts a plain file gets the image itself. Otherwise losetup binds a free
    // loop device and prints its path; an empty answer means that it failed.
    std::string device = image;
    if (tools.needs_block_device &&
        (device = output_of("losetup -f --show '" + image + "' 2>/dev/null")).empty()) {
        why_not_ = "no loop device for " + store_name(store);
        return;
    }
    struct stat before;
    stat(dir.path().c_str(), &before);
    std::vector<std::string> words = {tools.driver, device, dir.path()};
    words.insert(words.end(), tools.driver_options.begin(), tools.driver_options.end());
    driver_ = start_quietly(words);
    // The loop ends when the folder's device number changes, when the driver ends early and is
    // reaped, or after 200 waits of 50 ms. An early end sets driver_ to -1, which keeps the
    // destructor from waiting for it and lets the message below tell a refusal from a timeout.
    for (int waited = 0; driver_ > 0 && waited < 200 && mount_point_.empty(); ++waited) {
        struct stat now;
        if (stat(dir.path().c_str(), &now) == 0 && now.st_dev != before.st_dev)
            mount_point_ = dir.path();
        else if (waitpid(driver_, nullptr, WNOHANG) == driver_)
            driver_ = -1;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop device goes by itself once the driver lets it go.
    if (tools.needs_block_device)
        std::system(("losetup -d '" + device + "' >/dev/null 2>&1").c_str());
    if (mount_point_.empty())
        why_not_ = driver_ < 0 ? tools.driver + std::string(" refused to mount the image")
                               : tools.driver + std::string(" did not mount the image within 10 s");
}

ScratchImageStore::~ScratchImageStore()
{
    // A plain unmount is tried first; it fails while the store is busy, and then the lazy one
    // follows. The driver is given 10 s to end after its mount has gone before it is killed.
    if (!mount_point_.empty() && umount2(mount_point_.c_str(), 0) != 0)
        umount2(mount_point_.c_str(), MNT_DETACH);
    if (driver_ > 0 && !waited_for(driver_, 10)) {
        kill(driver_, SIGKILL);
        waitpid(driver_, nullptr, 0);
    }
}

// One of image_ and passthrough_ is filled and the other stays null.
ScratchStorePlace::ScratchStorePlace(const StorePlace& place)
{
    if (place.on_image)
        image_ = std::make_unique<ScratchImageStore>(place.store);
    else
        passthrough_ = std::make_unique<ScratchPassthrough>(place.modes);
}

std::string error_line(const std::string& name, const std::string& reason)
{
    return "restock: " + name + ": " + reason + "\n";
}

// Makes the null-terminated array that the exec calls take. Its pointers lead into words, which
// must therefore outlive it and stay unchanged while it is in use.
std::vector<char*> exec_vector(std::vector<std::string>& words)
{
    std::vector<char*> vector;
    for (std::string& word : words)
        vector.push_back(word.data());
    vector.push_back(nullptr);
    return vector;
}

// Joins this process's environment, the settings given by --tool-env= and those of the single run,
// in that order.
std::vector<std::string> tool_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> settings;
    for (char** entry = environ; *entry != nullptr; ++entry)
        settings.emplace_back(*entry);
    const ToolUnderTest& tool = tool_under_test();
    settings.insert(settings.end(), tool.environment.begin(), tool.environment.end());
    settings.insert(settings.end(), extra.begin(), extra.end());
    return settings;
}

// While the object lives, a write to a pipe without a reader fails with EPIPE instead of ending
// the test process. The setting holds for the whole process, and an ignored signal survives exec,
// which is why start_restock resets it in the child.
PipeSignalIgnored::PipeSignalIgnored() : saved(signal(SIGPIPE, SIG_IGN)) {}

PipeSignalIgnored::~PipeSignalIgnored()
{
    signal(SIGPIPE, saved);
}

// Returns as soon as the child is forked; the caller must reap it with wait_restock and still owns
// out_fd and err_fd. A negative err_fd leaves standard error as inherited. Exit code 126 from the
// child means that its setup failed, 127 that the program could not be run.
pid_t start_restock(const std::string& dir, const RunOptions& options, int out_fd, int err_fd)
{
    const ToolUnderTest& tool = tool_under_test();
    // Everything the child needs is built before fork: after it, only plain
    // system calls are safe.
    std::vector<std::string> words = options.wrapper;
    // The wrapper comes first, then the runner, the tool and its arguments: wrapper strace, runner
    // wine and tool t.exe give "strace wine t.exe" and the arguments. The first word is thus the
    // program to run.
    if (!tool.runner.empty())
        words.push_back(tool.runner);
    words.push_back(tool.executable);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv = exec_vector(words);
    std::vector<std::string> settings = tool_environment(options.environment);
    std::vector<char*> envp = exec_vector(settings);

    // The tool is opened here, as the caller, so that an unprivileged child
    // can run it wherever the build tree lies. A wrapper or runner is run by
    // name: it may be a script, which cannot run from a descriptor closed on
    // exec.
    const std::string& program = words.front();
    const bool by_descriptor = options.wrapper.empty() && tool.runner.empty();
    const int executable = by_descriptor ? open(program.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (by_descriptor && executable < 0)
        throw std::system_error(errno, std::generic_category(), "open " + program);
    if (options.unprivileged && !running_as_root())
        throw std::logic_error("an unprivileged run needs root");

    const pid_t child = fork();
    if (child < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    // output_read_write takes precedence over append_output and opens without O_TRUNC, so bytes
    // already in the file stay until they are overwritten.
    const int output_flags = options.output_read_write
                                 ? O_RDWR | O_CREAT
                                 : O_WRONLY | O_CREAT | (options.append_output ? O_APPEND : O_TRUNC);
    const int error_flags = O_WRONLY | O_CREAT | (options.append_error ? O_APPEND : O_TRUNC);
    if (child == 0) {
        // chdir comes before the files below are opened, so their relative names are taken from
        // dir. dup2 makes a copy without close-on-exec, so the stream survives the exec while the
        // original pipe ends do not.
        if (dup2(out_fd, STDOUT_FILENO) < 0 || (err_fd >= 0 && dup2(err_fd, STDERR_FILENO) < 0) ||
            chdir(dir.c_str()) != 0)
            _exit(126);
        if (!options.output_file.empty()) {
            const int output = open(options.output_file.c_str(), output_flags, 0644);
            if (output < 0 || dup2(output, STDOUT_FILENO) < 0)
                _exit(126);
            close(output);
        }
        if (!options.error_file.empty()) {
            const int errors = open(options.error_file.c_str(), error_flags, 0644);
            if (errors < 0 || dup2(errors, STDERR_FILENO) < 0)
                _exit(126);
            close(errors);
        }
        // This follows the redirections, so standard error joins the final standard output and
        // shares its file offset; neither then overwrites the other.
        if (options.error_into_output && dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
            _exit(126);
        // Closing follows the redirections, since a dup2 after it would open the stream again.
        if (options.closed_standard_streams)
            for (int standard = 0; standard <= 2; ++standard)
                close(standard);
        if (options.closed_output)
            close(STDOUT_FILENO);
        // As a shell would start it, whatever this process inherited: a
        // signal ignored here would hide a tool that forgets to ignore it.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        // The mask passes through exec, so it is replaced as a whole: blocked_signal alone is
        // blocked, or nothing when that is 0.
        sigset_t blocked;
        sigemptyset(&blocked);
        if (options.blocked_signal != 0)
            sigaddset(&blocked, options.blocked_signal);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        if (options.file_size_limit) {
            // The hard limit equals the soft one, so an unprivileged tool cannot raise it again. A
            // write that starts at the limit raises SIGXFSZ, or fails with EFBIG where the signal
            // is ignored.
            const rlimit limit = {static_cast<rlim_t>(*options.file_size_limit),
                                  static_cast<rlim_t>(*options.file_size_limit)};
            // Windows has no such signal, and a Windows tool cannot ignore
            // it: under Wine the limit must fail the write as it would on
            // Windows, not end Wine.
            if (tool.windows)
                signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        // After setuid the child has no right left to change its groups, so the supplementary
        // groups and the group id go first.
        if (options.unprivileged &&
            (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 || setuid(UNPRIVILEGED_ID) != 0))
            _exit(126);
        if (executable >= 0)
            fexecve(executable, argv.data(), envp.data());
        else
            execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (executable >= 0)
        close(executable);
    return child;
}

// Reaps the child, so it must be called once for each pid. A wait that a signal interrupts is
// repeated.
int wait_restock(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
    return exit_status(status);
}

// A tool ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL, which is 9,
// gives 137.
int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The caller gets the pid and both read ends, and finish_restock takes over all three. O_CLOEXEC
// keeps the pipes out of other programs started meanwhile, whose copy of a write end would hold
// off the end of file.
StartedRun start_restock_on_pipe(const std::string& dir, const RunOptions& options)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    pid_t child;
    try {
        child = start_restock(dir, options, out_pipe[1], err_pipe[1]);
    } catch (...) {
        for (const int end : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(end);
        throw;
    }
    // From here the write ends belong to the child alone; with a copy open here, the reader would
    // wait for an end of file that does not come.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return {child, out_pipe[0], err_pipe[0]};
}

// No test's tool prints near this much: a changed tool that prints on and
// on fails its test at once, rather than fill the memory of the machine.
const std::size_t MOST_COLLECTED = std::size_t{64} << 20;

static void refuse_too_much(const std::string& text)
{
    if (text.size() > MOST_COLLECTED)
        throw std::runtime_error("the tool printed more than " + std::to_string(MOST_COLLECTED >> 20) +
                                 " MiB on one stream");
}

// Takes over fd and closes it both at the end and before the throw. A read error other than EINTR
// ends the text as an end of file does.
std::string read_to_end(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > MOST_COLLECTED) {
            close(fd);
            refuse_too_much(text);
        }
    }
    close(fd);
    return text;
}

RunResult finish_restock(const StartedRun& run)
{
    // Both pipes are read as the tool fills them, so that neither can stall it.
    RunResult result{0, {}, {}};
    pollfd ends[2] = {{run.output, POLLIN, 0}, {run.errors, POLLIN, 0}};
    std::string* const texts[2] = {&result.out, &result.err};
    // poll passes over an entry with a negative descriptor and sets its revents to 0, so setting
    // fd to -1 takes a finished stream out of both loops.
    for (int open_ends = 2; open_ends > 0;) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN, so any event leads to a read, and
            // the result of read tells data from the end.
            if (ends[i].fd < 0 || ends[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                close(ends[i].fd);
                ends[i].fd = -1;
                --open_ends;
                continue;
            }
            texts[i]->append(buffer, static_cast<std::size_t>(got));
            if (texts[i]->size() > MOST_COLLECTED) {
                // The child is killed and reaped first, as the throw would otherwise leave it
                // behind, perhaps blocked on a full pipe. refuse_too_much tests the same limit
                // again and so does throw here.
                kill(run.child, SIGKILL);
                wait_restock(run.child);
                for (const pollfd& end : ends)
                    if (end.fd >= 0)
                        close(end.fd);
                refuse_too_much(*texts[i]);
            }
        }
    }
    result.status = wait_restock(run.child);
    result.out = as_plain_text(result.out);
    // Standard error just loses its CRs, whichever tool ran, while as_plain_text throws if a
    // Windows tool's standard output has another line end than CR LF.
    result.err.erase(std::remove(result.err.begin(), result.err.end(), '\r'), result.err.end());
    return result;
}

RunResult run_restock(const std::string& dir, const RunOptions& options)
{
    return finish_restock(start_restock_on_pipe(dir, options));
}

std::string piece_line(const std::string& name)
{
    return "\nswitching to " + name + "\n";
}

// The loop the transcript stands for: 512-byte blocks, and a total printed
// on each multiple of 32768 that a block's end lands on. The model keeps
// its own numbers rather than the tool's, so that a change to the tool's is
// seen.
const std::int64_t MODEL_BLOCK = 512;
// An interval is 64 blocks, so in a piece that starts at a multiple of 512 each total is seen. In
// a piece that starts elsewhere a total is seen just where it is the piece's end.
const std::int64_t MODEL_INTERVAL = 32768;

// A total is seen only where a block ends: at every full block of the
// piece, and at its very end once the copy comes there.
static std::string numbers_seen(std::int64_t copied_before, std::int64_t reached, std::int64_t piece_end)
{
    std::string numbers;
    // The first candidate lies above copied_before, so a total on the end of the previous piece is
    // not counted twice: from 65536 to 131072 the totals are 98304 and 131072. From 100 to a
    // piece_end of 32768, the total 32768 is 32668 bytes in, no full block, but it counts as the
    // end.
    for (std::int64_t total = (copied_before / MODEL_INTERVAL + 1) * MODEL_INTERVAL; total <= reached;
         total += MODEL_INTERVAL)
        if ((total - copied_before) % MODEL_BLOCK == 0 || total == piece_end)
            numbers += std::to_string(total) + " ";
    return numbers;
}

std::string progress_numbers(std::int64_t copied_before, std::int64_t piece_size)
{
    return numbers_seen(copied_before, copied_before + piece_size, copied_before + piece_size);
}

std::string numbers_before_the_end(std::int64_t copied_before, std::int64_t reached)
{
    // Totals are positive, so -1 matches none of them and the rule for the piece's end cannot
    // apply.
    return numbers_seen(copied_before, reached, -1);
}

// Each piece counts on from the sizes before it. For 512, 32256 and 0 bytes, 32768 stands under
// the second name, 63 blocks into that piece, and the third name has no number.
std::string expected_transcript(std::int64_t size_a, std::int64_t size_b, std::int64_t size_c)
{
    return piece_line(PIECE_NAMES[0]) + progress_numbers(0, size_a) + piece_line(PIECE_NAMES[1]) +
           progress_numbers(size_a, size_b) + piece_line(PIECE_NAMES[2]) +
           progress_numbers(size_a + size_b, size_c) + SUCCEEDED;
}

std::string transcript_until_write_failure(const std::size_t (&sizes)[3], std::int64_t reached)
{
    std::string printed;
    std::int64_t start = 0;
    // A piece that ends exactly at reached is complete, so the next name is printed before the
    // return: three sizes of 1000 with reached 1000 give two names and no number. If all three
    // fit, their whole text is returned without the success line.
    for (int i = 0; i < 3; ++i) {
        const auto size = static_cast<std::int64_t>(sizes[i]);
        printed += piece_line(PIECE_NAMES[i]);
        if (start + size > reached) {
            // The piece's end was never reached, so only block ends count.
            return printed + numbers_before_the_end(start, reached);
        }
        printed += progress_numbers(start, size);
        start += size;
    }
    return printed;
}

// Accepts status 0 with a full transcript and the right files, or status 1 with one error message
// and the pieces untouched; another status is a failure. may_stay is the index of a piece that may
// remain, or ANY_PIECES_KEPT or EVERY_PIECE_KEPT.
testing::AssertionResult outcome_is_safe(const ScratchDir& dir, const RunResult& run, int may_stay)
{
    const std::string joined = dir.joined_pieces();
    const std::string success = expected_transcript(static_cast<std::int64_t>(dir.piece_at_start(0).size()),
                                                    static_cast<std::int64_t>(dir.piece_at_start(1).size()),
                                                    static_cast<std::int64_t>(dir.piece_at_start(2).size()));
    // A device or a FIFO under the name is not read: it keeps no bytes.
    std::error_code unreadable;  // a name that leads nowhere, such as a link loop, holds nothing
    const bool target_exists = fs::is_regular_file(dir.file(TARGET), unreadable);
    const std::string target = target_exists ? dir.read(TARGET) : std::string();

    if (run.status == 0) {
        if (run.out != success)
            return testing::AssertionFailure() << "status 0 with the transcript\n" << run.out;
        const std::string rebuilt = dir.target_replaced() ? *dir.old_target() : dir.joined_at_start();
        // With EVERY_PIECE_KEPT the target is not compared, but none of the pieces may be missing.
        // A piece that stayed must in each case hold its current bytes.
        if (may_stay != EVERY_PIECE_KEPT && (!target_exists || target != rebuilt))
            return testing::AssertionFailure()
                   << "status 0 but stock.dbf is not "
                   << (dir.target_replaced() ? "the file renamed over it" : "the pieces joined");
        for (int i = 0; i < 3; ++i) {
            if (!dir.exists(PIECE_NAMES[i])) {
                if (may_stay == EVERY_PIECE_KEPT)
                    return testing::AssertionFailure() << "status 0 but " << PIECE_NAMES[i] << " was deleted";
                continue;
            }
            if (i != may_stay && may_stay != ANY_PIECES_KEPT && may_stay != EVERY_PIECE_KEPT)
                return testing::AssertionFailure() << "status 0 but " << PIECE_NAMES[i] << " is still there";
            if (dir.read(PIECE_NAMES[i]) != dir.piece(i))
                return testing::AssertionFailure() << PIECE_NAMES[i] << " was changed";
        }
        return testing::AssertionSuccess();
    }

    if (run.status != 1)
        return testing::AssertionFailure() << "status " << run.status << ", output\n" << run.out;
    std::vector<std::string> messages = {OPEN_FAILED, WRITE_FAILED};
    for (const char* name : PIECE_NAMES)
        messages.push_back(std::string("\n*** Error reading ") + name + " *** \n");
    // sizeof counts the closing NUL, hence the 1 taken off. What remains is the transcript up to
    // its success line, and a failed run may have printed any leading part of it.
    const std::string before_success = success.substr(0, success.size() - (sizeof SUCCEEDED - 1));
    bool one_message_last = false;
    for (const std::string& message : messages) {
        if (!ends_with(run.out, message))
            continue;
        // Text longer than before_success compares as unequal, and so does text that holds another
        // error message before the last.
        const std::string printed_before = run.out.substr(0, run.out.size() - message.size());
        one_message_last = before_success.compare(0, printed_before.size(), printed_before) == 0;
    }
    if (!one_message_last)
        return testing::AssertionFailure()
               << "status 1 without exactly one error message after a part of the transcript:\n"
               << run.out;
    if (!dir.pieces_intact())
        return testing::AssertionFailure() << "a failed run changed or deleted a piece";
    // An untouched old target is accepted as it is. Otherwise the target must be a prefix of the
    // joined pieces, which a missing or empty one is, because the empty text begins every text.
    if (target_exists && dir.old_target() && target == *dir.old_target())
        return testing::AssertionSuccess();
    const auto is_prefix = [&target](const std::string& whole) {
        return target.size() <= whole.size() && whole.compare(0, target.size(), target) == 0;
    };
    // The two joins can differ once a piece has been changed during a run, so a prefix of either
    // will do.
    if (!is_prefix(joined) && !is_prefix(dir.joined_at_start()))
        return testing::AssertionFailure() << "stock.dbf is not a prefix of the pieces joined"
                                           << (dir.old_target() ? " nor the old stock.dbf" : "");
    return testing::AssertionSuccess();
}

const char STRACE[] = "/usr/bin/strace";

// An installed strace may still be refused ptrace, so a trial run on true decides. An empty result
// means that tracing works.
std::string why_strace_cannot_trace(const ScratchDir& traces)
{
    if (access(STRACE, X_OK) != 0)
        return "strace is not installed";
    if (std::system((std::string(STRACE) + " -o " + traces.file("probe") + " true").c_str()) != 0)
        return "strace cannot trace here (ptrace refused)";
    return "";
}

std::map<std::string, std::string> read_ahead_advice(const std::string& trace)
{
    std::ifstream in(trace);
    std::map<std::string, std::string> advice;
    for (std::string line; std::getline(in, line);) {
        // The line fadvise64(3</tmp/x/a.dbf>, 0, 0, POSIX_FADV_SEQUENTIAL) gives the name a.dbf
        // and the word SEQUENTIAL. The searches run without checks in between, since one that
        // fails leaves npos, and the test after them skips the line.
        const std::size_t call = line.find("fadvise64(");
        const std::size_t end = line.find(">, ", call);
        const std::size_t name = line.rfind('/', end);
        const std::size_t kind = line.find("POSIX_FADV_", end);
        const std::size_t kind_end = line.find(')', kind);
        if (call == std::string::npos || end == std::string::npos || name == std::string::npos ||
            kind == std::string::npos || kind_end == std::string::npos)
            continue;
        // The map makes an empty entry for a new name; later advice for it follows after a space,
        // in the order of the trace, as in "SEQUENTIAL WILLNEED". 11 is the length of POSIX_FADV_.
        std::string& given = advice[line.substr(name + 1, end - name - 1)];
        given += (given.empty() ? "" : " ") + line.substr(kind + 11, kind_end - kind - 11);
    }
    return advice;
}

}  // namespace restock_test
