// ulc.exe as a Windows user meets it, run from its folder beside the real zeltacore_ex.dll:
// its help, a PC/SC reader under Wine's stub winscard (no service), and the emulated card that
// this build does not have. Each case runs the program and reads its exit code and output.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct UlcRun {
    DWORD exit_code = 0xFFFFFFFF;
    std::string output;  // standard output and standard error, in the order written
};

std::string program_folder() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n);
    return p.substr(0, p.find_last_of("\\/") + 1);
}

// Runs ulc.exe with `args`, bounded by `timeout_ms`.
UlcRun run_ulc(const std::string &args, DWORD timeout_ms = 20000) {
    UlcRun r;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return r;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    const std::string exe = program_folder() + "ulc.exe";
    std::string command = "\"" + exe + "\" " + args;
    // Without ULC_READER in the environment: the cases name their reader or test the default.
    SetEnvironmentVariableA("ULC_READER", nullptr);
    const BOOL started = CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return r;
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) r.output.append(buffer, got);
    CloseHandle(read_end);
    if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
    GetExitCodeProcess(pi.hProcess, &r.exit_code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return r;
}

struct UlcCase {
    const char *label;
    const char *args;
    DWORD exit_code;
    const char *output_part;
};

void PrintTo(const UlcCase &c, std::ostream *os) { *os << "ulc " << c.args; }

class UlcExe : public ::testing::TestWithParam<UlcCase> {};

TEST_P(UlcExe, ExitsAndSays) {
    const UlcCase &c = GetParam();
    const UlcRun r = run_ulc(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_NE(r.output.find(c.output_part), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    UnderWine, UlcExe,
    ::testing::Values(
        UlcCase{.label = "Help", .args = "--help", .exit_code = 0, .output_part = "usage: ulc COMMAND"},
        UlcCase{.label = "HelpNamesTheWindowsDefaultReader", .args = "--help", .exit_code = 0,
                .output_part = "else pcsc)"},
        UlcCase{.label = "InfoOnPcsc", .args = "info --reader pcsc", .exit_code = 1,
                .output_part = "cannot open reader 'pcsc': the PC/SC service is not running"},
        UlcCase{.label = "InfoOnNamedPcscReader", .args = "info --reader \"pcsc:ACS ACR122U\"", .exit_code = 1,
                .output_part = "the PC/SC service is not running"},
        UlcCase{.label = "DefaultReaderIsPcsc", .args = "dump", .exit_code = 1,
                .output_part = "cannot open reader 'pcsc'"},
        // A name the driver cannot open at all is a usage error: nothing reached a card.
        UlcCase{.label = "InfoOnEmu", .args = "info --reader emu", .exit_code = 2,
                .output_part = "the emulated card ('emu') is not available in this build"},
        UlcCase{.label = "UnknownCommand", .args = "frobnicate", .exit_code = 2, .output_part = "frobnicate"},
        UlcCase{.label = "Version", .args = "--version", .exit_code = 0, .output_part = "ulc 1."},
        UlcCase{.label = "HelpShowsExamples", .args = "read --help", .exit_code = 0,
                .output_part = "  ulc read 4 --reader emu:card.bin"}),
    [](const ::testing::TestParamInfo<UlcCase> &info) { return std::string(info.param.label); });

// Card images and key files take the Windows calls: a new image is written whole, an existing
// one is kept without --force and replaced with it; a missing key file is refused before the
// reader is opened.
TEST(UlcExeFiles, CardImageCreatedKeptAndReplaced) {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    const std::string path = std::string(temp) + "ulc-windows-test-" + std::to_string(GetCurrentProcessId()) + ".bin";
    DeleteFileA(path.c_str());
    const auto size_of = [&path] {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1LL;
        return static_cast<long long>(data.nFileSizeLow);
    };

    const UlcRun created = run_ulc("card new \"" + path + "\"");
    EXPECT_EQ(created.exit_code, 0u) << created.output;
    EXPECT_EQ(size_of(), 192);
    const UlcRun kept = run_ulc("card new \"" + path + "\"");
    EXPECT_EQ(kept.exit_code, 2u) << kept.output;
    EXPECT_NE(kept.output.find("exists; add --force"), std::string::npos) << kept.output;
    const UlcRun replaced = run_ulc("card new \"" + path + "\" --force --uid 04112233445566");
    EXPECT_EQ(replaced.exit_code, 0u) << replaced.output;
    EXPECT_EQ(size_of(), 192);
    // The replacement holds the new UID: bytes 0-2 and 4-7 of the image.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    unsigned char image[192] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(f, image, sizeof image, &got, nullptr));
    CloseHandle(f);
    EXPECT_EQ(got, 192u);
    EXPECT_EQ(image[1], 0x11);
    EXPECT_EQ(image[7], 0x66);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST(UlcExeFiles, MissingKeyFileIsAUsageError) {
    const UlcRun r = run_ulc("auth --reader pcsc --key file:no-such-key-file.txt");
    EXPECT_EQ(r.exit_code, 2u) << r.output;
    EXPECT_NE(r.output.find("key file 'no-such-key-file.txt' cannot be opened"), std::string::npos) << r.output;
}

}  // namespace
