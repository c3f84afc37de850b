// A Windows program for the tests: it opens the file its argument names,
// sets its delete disposition, so that the file's deletion is pending while
// the program holds it, says "pending" on standard output, and waits for
// the end of its standard input. It then clears the disposition, so that
// the file stays, and ends. Given "write" before the name, it holds the file
// open for writing instead, letting others read, write and delete it, and
// says "writing". Given "attributes" before the name, it says what the name
// is as Windows shows it, "file" or "folder", then ", read-only" when it
// carries that attribute, and ends.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif

#include <windows.h>

#include <cstdio>
#include <string>

// Holds the file open for writing until the end of standard input.
int hold_for_writing(const char* name)
{
    const HANDLE file =
        CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("cannot open: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("writing\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(file);
    return 0;
}

// Says how the name shows the folder and read-only attributes.
int say_attributes(const char* name)
{
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        std::printf("cannot read the attributes: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("%s%s\n", (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "folder" : "file",
                (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? ", read-only" : "");
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "write")
        return hold_for_writing(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "attributes")
        return say_attributes(argv[2]);
    if (argc != 2)
        return 2;
    const HANDLE file = CreateFileA(argv[1], DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("cannot open: error %lu\n", GetLastError());
        return 1;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
        std::printf("cannot set the delete disposition: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("pending\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    disposition.DeleteFile = FALSE;
    const bool kept = SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
    return kept ? 0 : 1;
}
