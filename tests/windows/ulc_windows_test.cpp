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
        UlcCase{.label = "UnknownCommand", .args = "frobnicate", .exit_code = 2, .output_part = "frobnicate"}),
    [](const ::testing::TestParamInfo<UlcCase> &info) { return std::string(info.param.label); });

}  // namespace
