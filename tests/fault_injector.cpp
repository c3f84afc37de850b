// A fault injector for the end-to-end tests, preloaded into the tool with
// LD_PRELOAD on Linux x86-64.
//
// The C library makes its system calls from inside itself, where a preloaded
// `read` or `write` never sees them, so the injector goes one level down: a
// seccomp filter turns each file-related system call into a SIGSYS, whose
// handler counts it, makes the chosen one fail, shortens reads and writes
// when asked, and otherwise makes the call itself from one fixed instruction
// that the filter lets through.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "fault_record.h"

extern "C" long fault_raw_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
extern "C" const char fault_syscall_return[];

// The only instruction whose system calls the filter lets through.
asm(R"(
    .text
    .globl fault_raw_syscall
    .hidden fault_raw_syscall
    .type fault_raw_syscall, @function
fault_raw_syscall:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl fault_syscall_return
    .hidden fault_syscall_return
fault_syscall_return:
    ret
    .size fault_raw_syscall, . - fault_raw_syscall
)");

namespace {

FaultRecord local_record;
FaultRecord* record = &local_record;
int fault_kind = -1;
std::uint64_t fault_at = 0;
long fault_errno = EIO;
const char* fault_file = nullptr;
std::uint64_t fault_file_calls = 0;
bool short_transfers = false;
bool no_kernel_copy = false;
bool no_cache_look = false;  // as on a kernel before 6.5
int pause_kind = -1;
std::uint64_t pause_at = 0;
int kill_kind = -1;
std::uint64_t kill_at = 0;
long clock_step = 0;
long clock_now = 0;
// The page cache's look at a range of a file, which the C library here does
// not name yet.
const long CACHESTAT_CALL = 451;
const char* slow_file = nullptr;
long slow_from = 0;
long slow_until = 0;      // where the slow part ends, or 0 at the file's end
long slow_copied_to = 0;  // the copies have read the slow file up to here: the cache holds it
long slow_rate = 0;
long stall_left = 0;  // nanoseconds

int kind_of(long number)
{
    switch (number) {
    case SYS_open:
    case SYS_openat:
    case SYS_creat:
    case SYS_openat2:
        return FAULT_OPEN;
    case SYS_read:
    case SYS_pread64:
    case SYS_readv:
        return FAULT_READ;
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
        return FAULT_WRITE;
    case SYS_fsync:
    case SYS_fdatasync:
        return FAULT_FSYNC;
    case SYS_close:
        return FAULT_CLOSE;
    case SYS_unlink:
    case SYS_unlinkat:
        return FAULT_UNLINK;
    case SYS_fstat:
    case SYS_newfstatat:
    case SYS_statx:
        return FAULT_FSTAT;
    case SYS_ftruncate:
        return FAULT_TRUNCATE;
    case SYS_copy_file_range:
    case SYS_sendfile:
    case SYS_splice:
        return FAULT_COPY;
    case SYS_flock:
    case SYS_fcntl:
        return FAULT_LOCK;
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
        return FAULT_RENAME;
    case SYS_lseek:
        return FAULT_SEEK;
    case SYS_fadvise64:
        return FAULT_ADVICE;
    case SYS_sync_file_range:
        return FAULT_WRITEBACK;
    case CACHESTAT_CALL:
        return FAULT_CACHE;
    default:
        return -1;
    }
}

const long TRAPPED_CALLS[] = {
    SYS_open,           SYS_openat,          SYS_creat,     SYS_openat2, SYS_read,       SYS_pread64,
    SYS_readv,          SYS_write,           SYS_pwrite64,  SYS_writev,  SYS_fsync,      SYS_fdatasync,
    SYS_close,          SYS_unlink,          SYS_unlinkat,  SYS_fstat,   SYS_newfstatat, SYS_statx,
    SYS_ftruncate,      SYS_copy_file_range, SYS_sendfile,  SYS_splice,  SYS_flock,      SYS_fcntl,
    SYS_rename,         SYS_renameat,        SYS_renameat2, SYS_lseek,   SYS_fadvise64,  CACHESTAT_CALL,
    SYS_sync_file_range};
const std::size_t TRAPPED_COUNT = sizeof TRAPPED_CALLS / sizeof TRAPPED_CALLS[0];

// Calls on standard input, output and error concern the transcript, not the
// files: they are neither counted nor failed, but for the writes on standard
// output, which are prints. (A stat by name passes AT_FDCWD, which is
// negative.)
bool on_standard_stream(int kind, long descriptor)
{
    return (kind == FAULT_READ || kind == FAULT_WRITE || kind == FAULT_CLOSE || kind == FAULT_FSTAT) &&
           descriptor >= 0 && descriptor <= 2;
}

// Of fcntl, only the commands that take a lock or a lease are locks; the
// rest (looking at descriptor flags, duplicating) pass uncounted.
bool is_lock(long number, long command)
{
    return number != SYS_fcntl || command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
           command == F_OFD_SETLKW || command == F_SETLEASE;
}

// A failed kernel copy is not counted here, though it writes: the tool
// redoes it through a read and a write, which then say what failed.
bool open_for_writing(int kind, long descriptor)
{
    if (kind != FAULT_WRITE && kind != FAULT_FSYNC && kind != FAULT_CLOSE && kind != FAULT_TRUNCATE)
        return false;
    const long flags = fault_raw_syscall(SYS_fcntl, descriptor, F_GETFL, 0, 0, 0, 0);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Where each call that moves bytes takes the count asked for.
int count_argument(long number)
{
    switch (number) {
    case SYS_read:
    case SYS_write:
    case SYS_pread64:
    case SYS_pwrite64:
    case SYS_lseek:  // its whence
        return 2;
    case SYS_fadvise64:        // the advice
    case SYS_sync_file_range:  // the flags
        return 3;
    case SYS_sendfile:
        return 3;
    case SYS_copy_file_range:
    case SYS_splice:
        return 4;
    default:
        return -1;
    }
}

// Where a call that names its file takes the name, or -1 for a call on a
// descriptor. A stat of "" (AT_EMPTY_PATH) is one on its descriptor.
int path_argument(long number, const long* arguments)
{
    switch (number) {
    case SYS_open:
    case SYS_creat:
    case SYS_unlink:
    case SYS_rename:
        return 0;
    case SYS_newfstatat:
    case SYS_statx:
        return arguments[1] != 0 && *reinterpret_cast<const char*>(arguments[1]) != '\0' ? 1 : -1;
    case SYS_openat:
    case SYS_openat2:
    case SYS_unlinkat:
    case SYS_renameat:
    case SYS_renameat2:
        return 1;
    default:
        return -1;
    }
}

// The descriptor a call on a descriptor concerns: a kernel copy's source.
long descriptor_argument(long number, const long* arguments)
{
    return number == SYS_sendfile ? arguments[1] : arguments[0];
}

// Copies the part of `path` after its last slash into `name`, cut to fit.
void copy_last_part(const char* path, std::size_t length, char (&name)[FAULT_NAME_SIZE])
{
    std::size_t start = 0;
    for (std::size_t at = 0; at < length; ++at)
        if (path[at] == '/')
            start = at + 1;
    std::size_t put = 0;
    for (std::size_t at = start; at < length && put + 1 < FAULT_NAME_SIZE; ++at)
        name[put++] = path[at];
    name[put] = '\0';
}

// The name of the file the call concerns, found with raw system calls only.
void name_of_call(long number, const long* arguments, char (&name)[FAULT_NAME_SIZE])
{
    const int path_at = path_argument(number, arguments);
    if (path_at >= 0) {
        const char* const path = reinterpret_cast<const char*>(arguments[path_at]);
        copy_last_part(path, std::strlen(path), name);
        return;
    }
    char link[64] = "/proc/self/fd/";
    std::size_t end = std::strlen(link);
    long descriptor = descriptor_argument(number, arguments);
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + (descriptor < 0 ? 0 : descriptor % 10));
        descriptor /= 10;
    } while (descriptor > 0 && count < sizeof digits);
    while (count > 0)
        link[end++] = digits[--count];
    link[end] = '\0';
    char target[4096];
    const long length = fault_raw_syscall(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>(link),
                                          reinterpret_cast<long>(target), sizeof target, 0, 0);
    if (length <= 0) {
        name[0] = '\0';
        return;
    }
    copy_last_part(target, static_cast<std::size_t>(length), name);
}

void wait_for_resume()
{
    record->paused = 1;
    const timespec moment = {0, 1000000};
    while (__atomic_load_n(&record->resume, __ATOMIC_SEQ_CST) == 0)
        fault_raw_syscall(SYS_nanosleep, reinterpret_cast<long>(&moment), 0, 0, 0, 0, 0);
    record->paused = 0;
}

// A kernel copy out of the slow part of the slow file, as a store that
// gives `slow_rate` bytes a second would make it: 64 KiB at a time, each
// after its share of the time; a signal in that time ends the call with
// what it has moved, as the kernel's own copy does. The part before
// `slow_from` goes at once, and so does the part from `slow_until` on. Before the slow part's first byte the
// store stalls for `stall_left`; a signal in the stall ends the call with nothing moved, and the next call
// waits only for the rest of it, as the kernel's reads go on without the call.
long slow_copy(const long* arguments)
{
    const long position = fault_raw_syscall(SYS_lseek, arguments[0], 0, SEEK_CUR, 0, 0, 0);
    long moved = 0;
    while (moved < arguments[4]) {
        long chunk = arguments[4] - moved < 65536 ? arguments[4] - moved : 65536;
        const long here = position + moved;
        const bool slow = here >= slow_from && (slow_until == 0 || here < slow_until);
        if (slow && stall_left > 0) {
            const timespec stall = {stall_left / 1000000000, stall_left % 1000000000};
            timespec rest = {0, 0};
            const long slept = fault_raw_syscall(SYS_nanosleep, reinterpret_cast<long>(&stall),
                                                 reinterpret_cast<long>(&rest), 0, 0, 0, 0);
            stall_left = slept == -EINTR ? rest.tv_sec * 1000000000 + rest.tv_nsec : 0;
            if (slept == -EINTR)
                return moved > 0 ? moved : -EINTR;
        }
        const long part_end = here < slow_from ? slow_from : slow ? slow_until : 0;
        if (part_end > 0 && part_end - here < chunk)
            chunk = part_end - here;
        const long got =
            fault_raw_syscall(SYS_copy_file_range, arguments[0], 0, arguments[2], 0, chunk, arguments[5]);
        if (got <= 0)
            return moved > 0 ? moved : got;
        moved += got;
        if (position + moved > slow_copied_to)
            slow_copied_to = position + moved;
        if (slow) {
            const long nanoseconds = got * 1000000000 / slow_rate;
            const timespec share = {nanoseconds / 1000000000, nanoseconds % 1000000000};
            if (fault_raw_syscall(SYS_nanosleep, reinterpret_cast<long>(&share), 0, 0, 0, 0, 0) == -EINTR)
                return moved;
        }
    }
    return moved;
}

// What the cache holds of the slow file, as the store it stands for would
// have it: all of the part before `slow_from` and from `slow_until` on, and
// what the copies have read; none of the rest of the slow part. The look
// takes the file, a range of offset and length, and room for five counts,
// of which the first is the pages held.
long slow_cache_look(const long* arguments)
{
    const std::uint64_t* const range = reinterpret_cast<const std::uint64_t*>(arguments[1]);
    std::uint64_t* const counts = reinterpret_cast<std::uint64_t*>(arguments[2]);
    const long page = 4096;
    const long first = static_cast<long>(range[0]) / page;
    const long end = (static_cast<long>(range[0] + range[1]) + page - 1) / page;
    // What a copy has read is in the cache too, whole pages: the page of
    // its last byte as well, as the kernel reads no part of a page.
    const long cached_end =
        slow_copied_to > slow_from ? (slow_copied_to + page - 1) / page : slow_from / page;
    // The slow part's pages, a page that it shares with the cached part
    // after it counted as slow.
    const long cached_again = slow_until == 0 ? end : (slow_until + page - 1) / page;
    for (int count = 0; count < 5; ++count)
        counts[count] = 0;
    counts[0] =
        static_cast<std::uint64_t>(cached_end > first ? (cached_end < end ? cached_end : end) - first : 0) +
        static_cast<std::uint64_t>(end > cached_again ? end - (cached_again > first ? cached_again : first)
                                                      : 0);
    return 0;
}

// A look at the cache takes its range, offset and length (0: to the file's
// end), from memory: the log gets the length and where the range ends.
void log_cache_range(const long* arguments, std::uint64_t logged_at)
{
    const std::uint64_t* const range = reinterpret_cast<const std::uint64_t*>(arguments[1]);
    if (range == nullptr)
        return;
    record->counts[logged_at] = static_cast<std::int64_t>(range[1]);
    record->ends[logged_at] = range[1] == 0 ? 0 : static_cast<std::int64_t>(range[0] + range[1]);
}

// After a look that succeeded: the pages it found held, the first of its
// counts.
void log_cache_held(const long* arguments, long result, std::uint64_t logged_at)
{
    if (logged_at < FAULT_LOG_SIZE && result == 0 && arguments[2] != 0)
        record->held[logged_at] =
            static_cast<std::int64_t>(*reinterpret_cast<const std::uint64_t*>(arguments[2]));
}

// A count below `asked`, and at most 64 KiB, that varies from call to call.
long shortened(long asked, std::uint64_t call)
{
    const long most = asked - 1 < 65536 ? asked - 1 : 65536;
    return asked > 1 ? 1 + static_cast<long>((call * 2654435761u) % static_cast<std::uint64_t>(most)) : asked;
}

void on_trapped_call(int, siginfo_t* info, void* context)
{
    greg_t* const registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const long number = info->si_syscall;
    long arguments[6] = {registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                         registers[REG_R10], registers[REG_R8],  registers[REG_R9]};
    int kind = is_lock(number, arguments[1]) ? kind_of(number) : -1;
    if (kind == FAULT_WRITE && arguments[0] == STDOUT_FILENO)
        kind = FAULT_PRINT;
    const int count_at = count_argument(number);
    std::uint64_t logged_at = FAULT_LOG_SIZE;
    if (kind >= 0) {
        const bool standard = on_standard_stream(kind, arguments[0]);
        char name[FAULT_NAME_SIZE] = "";
        if (!standard || (fault_file != nullptr && kind == fault_kind))
            name_of_call(number, arguments, name);
        std::uint64_t call = 0;
        if (!standard) {
            call = ++record->calls[kind];
            if (record->logged < FAULT_LOG_SIZE) {
                logged_at = record->logged++;
                record->log[logged_at] = static_cast<std::uint8_t>(kind);
                std::memcpy(record->files[logged_at], name, sizeof name);
                record->counts[logged_at] = count_at >= 0 ? arguments[count_at] : -1;
                record->ends[logged_at] = kind == FAULT_WRITEBACK || kind == FAULT_ADVICE
                                              ? (arguments[2] == 0 ? 0 : arguments[1] + arguments[2])
                                              : -1;
                record->held[logged_at] = -1;
                if (kind == FAULT_CACHE)
                    log_cache_range(arguments, logged_at);
            }
            if (kind == pause_kind && call == pause_at)
                wait_for_resume();
            // As a kill -9 or a power cut would end it: before the call.
            if (kind == kill_kind && call == kill_at)
                fault_raw_syscall(SYS_kill, fault_raw_syscall(SYS_getpid, 0, 0, 0, 0, 0, 0), SIGKILL, 0, 0, 0,
                                  0);
        }
        const bool fails = fault_file != nullptr ? kind == fault_kind && std::strcmp(name, fault_file) == 0 &&
                                                       ++fault_file_calls == fault_at
                                                 : !standard && kind == fault_kind && call == fault_at;
        if (fails) {
            record->fired = 1;
            record->fired_on_writable = open_for_writing(kind, arguments[0]);
            registers[REG_RAX] = -fault_errno;
        } else if (!standard && kind == FAULT_COPY && no_kernel_copy) {
            registers[REG_RAX] = -ENOSYS;
        }
        if (fails || (!standard && kind == FAULT_COPY && no_kernel_copy)) {
            if (logged_at < FAULT_LOG_SIZE)
                record->results[logged_at] = registers[REG_RAX];
            return;
        }
    }
    if (kind == FAULT_COPY && count_at >= 0 &&
        static_cast<std::uint64_t>(arguments[count_at]) > record->largest_copy)
        record->largest_copy = static_cast<std::uint64_t>(arguments[count_at]);
    if (short_transfers && count_at >= 0)
        arguments[count_at] = shortened(arguments[count_at], record->calls[kind]);
    if (number == CACHESTAT_CALL && no_cache_look) {
        registers[REG_RAX] = -ENOSYS;
        return;
    }
    if (number == CACHESTAT_CALL && slow_file != nullptr) {
        char name[FAULT_NAME_SIZE] = "";
        name_of_call(number, arguments, name);
        if (std::strcmp(name, slow_file) == 0) {
            registers[REG_RAX] = slow_cache_look(arguments);
            log_cache_held(arguments, registers[REG_RAX], logged_at);
            return;
        }
    }
    if (number == SYS_copy_file_range && slow_file != nullptr && arguments[1] == 0 && arguments[3] == 0) {
        char name[FAULT_NAME_SIZE] = "";
        name_of_call(number, arguments, name);
        if (std::strcmp(name, slow_file) == 0) {
            registers[REG_RAX] = slow_copy(arguments);
            if (logged_at < FAULT_LOG_SIZE)
                record->results[logged_at] = registers[REG_RAX];
            return;
        }
    }
    registers[REG_RAX] = fault_raw_syscall(number, arguments[0], arguments[1], arguments[2], arguments[3],
                                           arguments[4], arguments[5]);
    if (logged_at < FAULT_LOG_SIZE)
        record->results[logged_at] = registers[REG_RAX];
    if (number == CACHESTAT_CALL)
        log_cache_held(arguments, registers[REG_RAX], logged_at);
}

[[noreturn]] void give_up(const char* why)
{
    const char prefix[] = "fault injector: ";
    (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!write(STDERR_FILENO, why, std::strlen(why));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(125);
}

// The kind of the name set in the environment, or -1 where none is set.
int kind_named(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int kind = 0; kind < FAULT_KINDS; ++kind)
        if (std::strcmp(name, FAULT_KIND_NAMES[kind]) == 0)
            return kind;
    give_up("unknown kind of call in the settings");
}

void read_settings()
{
    if (const char* path = std::getenv("RESTOCK_FAULT_RECORD")) {
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            give_up("cannot open the record file");
        void* shared = mmap(nullptr, sizeof(FaultRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (shared == MAP_FAILED)
            give_up("cannot map the record file");
        record = static_cast<FaultRecord*>(shared);
    }
    fault_kind = kind_named(std::getenv("RESTOCK_FAULT_KIND"));
    if (const char* at = std::getenv("RESTOCK_FAULT_AT"))
        fault_at = std::strtoull(at, nullptr, 10);
    if (const char* number = std::getenv("RESTOCK_FAULT_ERRNO"))
        fault_errno = std::strtol(number, nullptr, 10);
    fault_file = std::getenv("RESTOCK_FAULT_FILE");
    if (const char* flag = std::getenv("RESTOCK_FAULT_SHORT"))
        short_transfers = std::strcmp(flag, "1") == 0;
    if (const char* flag = std::getenv("RESTOCK_FAULT_NO_KERNEL_COPY"))
        no_kernel_copy = std::strcmp(flag, "1") == 0;
    if (const char* flag = std::getenv("RESTOCK_FAULT_NO_CACHE_LOOK"))
        no_cache_look = std::strcmp(flag, "1") == 0;
    if (const char* step = std::getenv("RESTOCK_FAULT_CLOCK_STEP"))
        clock_step = std::strtol(step, nullptr, 10);
    slow_file = std::getenv("RESTOCK_FAULT_SLOW_FILE");
    if (const char* from = std::getenv("RESTOCK_FAULT_SLOW_FROM"))
        slow_from = std::strtol(from, nullptr, 10);
    if (const char* until = std::getenv("RESTOCK_FAULT_SLOW_UNTIL"))
        slow_until = std::strtol(until, nullptr, 10);
    if (const char* rate = std::getenv("RESTOCK_FAULT_SLOW_RATE"))
        slow_rate = std::strtol(rate, nullptr, 10);
    if (const char* stall = std::getenv("RESTOCK_FAULT_SLOW_STALL"))
        stall_left = std::strtol(stall, nullptr, 10);
    if (slow_file != nullptr && slow_rate <= 0)
        give_up("a slow file needs RESTOCK_FAULT_SLOW_RATE, in bytes a second");
    pause_kind = kind_named(std::getenv("RESTOCK_FAULT_PAUSE_KIND"));
    if (const char* at = std::getenv("RESTOCK_FAULT_PAUSE_AT"))
        pause_at = std::strtoull(at, nullptr, 10);
    kill_kind = kind_named(std::getenv("RESTOCK_FAULT_KILL_KIND"));
    if (const char* at = std::getenv("RESTOCK_FAULT_KILL_AT"))
        kill_at = std::strtoull(at, nullptr, 10);
}

void install_filter()
{
    const auto allowed_from = reinterpret_cast<std::uint64_t>(fault_syscall_return);
    const std::uint32_t ip_offset = offsetof(seccomp_data, instruction_pointer);

    // Layout: arch check, trampoline check, one jump per trapped call, allow, trap.
    sock_filter program[9 + TRAPPED_COUNT];
    std::size_t at = 0;
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4 + TRAPPED_COUNT + 1);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ip_offset);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(allowed_from), 0, 2);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ip_offset + 4);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(allowed_from >> 32),
                             static_cast<std::uint8_t>(TRAPPED_COUNT + 1), 0);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (std::size_t i = 0; i < TRAPPED_COUNT; ++i)
        program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(TRAPPED_CALLS[i]),
                                 static_cast<std::uint8_t>(TRAPPED_COUNT - i), 0);
    program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    const sock_fprog filter = {static_cast<unsigned short>(at), program};

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_trapped_call;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0)
        give_up("cannot catch SIGSYS");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        give_up("cannot install the seccomp filter");
}

}  // namespace

// The tool reads the clock through the C library, which this definition
// stands in for; other clocks, and the monotonic one unless a step is set,
// are read as usual.
extern "C" int clock_gettime(clockid_t clock, struct timespec* now)
{
    if (clock != CLOCK_MONOTONIC || clock_step == 0)
        return static_cast<int>(
            fault_raw_syscall(SYS_clock_gettime, clock, reinterpret_cast<long>(now), 0, 0, 0, 0));
    clock_now += clock_step;
    now->tv_sec = clock_now / 1000000000;
    now->tv_nsec = clock_now % 1000000000;
    return 0;
}

namespace {

__attribute__((constructor)) void start_injecting()
{
    read_settings();
    install_filter();
}

}  // namespace
