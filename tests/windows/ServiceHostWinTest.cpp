// The service framework on Windows, with the real service control manager:
// install, start, stop and uninstall test_service_program.exe.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/service_host/ServiceHost.h"
#include "tests/support/LineClient.h"
#include "tests/support/TempDir.h"

namespace {

// Name under which the test program installs itself; the fixture opens, stops and deletes the
// service only by this name.
const wchar_t* const kServiceName = L"QelTestService";

// Exit code and captured output of one run, with carriage returns already removed so tests compare
// against text with bare "\n".
struct TRun {
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

// Runs the test service program with arguments, its output in files, for at
// most 30 s.
TRun RunProgram(const std::wstring& arguments, const std::wstring& environment = L"")
{
    // The output files live here and are read back before the folder goes away at return.
    qel::test::TempDir dir;
    // Inheritable handles, so the child, created with bInheritHandles TRUE, writes straight into
    // the files.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const auto open = [&](const char* name) {
        return CreateFileW((dir.Path() / name).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE out = open("out.txt");
    const HANDLE err = open("err.txt");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Standard input is passed through from this process; only output and error are redirected.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    // The path is quoted so a folder with spaces still gives one argument.
    std::wstring command = L"\"" + std::filesystem::path(QEL_TEST_SERVICE_PROGRAM).wstring() + L"\" " + arguments;
    // Set in this process because CreateProcessW with a null environment gives the child a copy of
    // ours; the variable is cleared right after, started or not, so later runs never see it.
    if (!environment.empty())
        SetEnvironmentVariableW(L"QEL_TEST_SERVICE", environment.c_str());
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(L"QEL_TEST_SERVICE", nullptr);
    // Only our copies are closed; the child keeps its inherited handles until it ends.
    CloseHandle(out);
    CloseHandle(err);
    TRun run;
    if (!started) {
        ADD_FAILURE() << "cannot start the test service program: " << GetLastError();
        return run;
    }
    // After 30 s the child is killed with code 99, so a hang shows as a failure and an odd exit
    // code instead of blocking the suite.
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        ADD_FAILURE() << "the test service program did not end within 30 s";
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    run.out = qel::test::ReadFile(dir.File("out.txt"));
    run.err = qel::test::ReadFile(dir.File("err.txt"));
    // "created\r\n" becomes "created\n", so expectations are written without carriage returns.
    for (std::string* text : {&run.out, &run.err})
        std::erase(*text, '\r');
    return run;
}

// Each test starts and ends with no QelTestService installed, so a failed earlier run cannot make
// -INSTALL fail as a duplicate.
class ServiceHostWin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Full manager access is needed to create and delete services; without it every test stops
        // here.
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        RemoveService();
    }
    void TearDown() override
    {
        RemoveService();
        CloseServiceHandle(manager_);
    }

    SC_HANDLE OpenService(DWORD access) const { return OpenServiceW(manager_, kServiceName, access); }

    // Both results are ignored: the stop fails on a service that is not running, and the deletion
    // goes ahead either way.
    void RemoveService() const
    {
        if (const SC_HANDLE service = OpenService(SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS status{};
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            DeleteService(service);
            CloseServiceHandle(service);
        }
    }

    // Waits up to 20 s for the service to reach state.
    bool WaitForState(DWORD state) const
    {
        const SC_HANDLE service = OpenService(SERVICE_QUERY_STATUS);
        if (service == nullptr) return false;
        SERVICE_STATUS status{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool reached = false;
        // Polls every 100 ms; a failed query counts as not reached and is tried again until the 20
        // s deadline.
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            reached = QueryServiceStatus(service, &status) && status.dwCurrentState == state;
            if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        CloseServiceHandle(service);
        return reached;
    }

    // Installs the test service with value name set to text in its key,
    // starts it and waits until it runs: its handle with access, or nullptr
    // (and a failure) when it does not run.
    SC_HANDLE InstallAndStart(const std::string& name, const std::string& text, DWORD access) const
    {
        // The program installs itself, and the value is written before the start, so it is in the
        // key when the service runs.
        const TRun install = RunProgram(L"-INSTALL -SILENT");
        EXPECT_EQ(install.exitCode, 0u) << install.err;
        qel::reg::TRegistry registry;
        if (!registry.OpenKey(qel::svc::ServiceKey("QelTestService"), false)) {
            ADD_FAILURE() << "no key for the installed test service";
            return nullptr;
        }
        registry.WriteString(name, text);
        registry.CloseKey();
        // The caller's access is widened by start and query status, which this method needs
        // itself.
        const SC_HANDLE service = OpenService(access | SERVICE_START | SERVICE_QUERY_STATUS);
        // Short-circuits at the first failing step, so GetLastError reports that step; on success
        // the caller owns the handle and must close it.
        if (service == nullptr || !StartServiceW(service, 0, nullptr) || !WaitForState(SERVICE_RUNNING)) {
            ADD_FAILURE() << "the test service does not run: " << GetLastError();
            if (service != nullptr) CloseServiceHandle(service);
            return nullptr;
        }
        return service;
    }

    SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceHostWin, InstallRegistersAnAutomaticOwnProcessServiceAndUninstallRemovesIt)
{
    const TRun install = RunProgram(L"-INSTALL -SILENT");
    EXPECT_EQ(install.exitCode, 0u) << install.err;
    // Order of the module's hooks: constructed, the after-install hook, destroyed.
    EXPECT_EQ(install.out, "created\nafter install\ndestroyed\n");
    // The recovery actions were set (wine keeps none to read back: RecoveryActionsWinTest);
    // wine refuses the flag for a stop with an error, which is said and does no harm.
    EXPECT_EQ(install.err.find("cannot set the recovery actions"), std::string::npos) << install.err;

    const SC_HANDLE service = OpenService(SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr);
    DWORD size = 0;
    // The first call, with no buffer, only reports the size needed; the second fills a buffer of
    // that size.
    QueryServiceConfigW(service, nullptr, 0, &size);
    std::string buffer(size, '\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service, config, size, &size));
    CloseServiceHandle(service);
    // Masked because the type may carry other flag bits beside own-process.
    EXPECT_EQ(config->dwServiceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(std::wstring(config->lpDisplayName), L"Qel Test Service");
    EXPECT_NE(std::wstring(config->lpBinaryPathName).find(L"test_service_program.exe"), std::wstring::npos);

    // The install hook writes into the key the service control manager made.
    qel::reg::TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(qel::svc::ServiceKey("QelTestService"), false));
    EXPECT_EQ(registry.ReadString("Description"), "written after install");
    registry.CloseKey();

    // Switches are read case-blind with "/" or "-"; a second install finds the service present and
    // ends with code 1.
    const TRun again = RunProgram(L"/install /silent");
    EXPECT_EQ(again.exitCode, 1u);
    EXPECT_NE(again.err.find("installation failed"), std::string::npos) << again.err;

    const TRun uninstall = RunProgram(L"/Uninstall -silent");
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.err;
    // After uninstall the manager no longer knows the name.
    EXPECT_EQ(OpenService(SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    // Removing a service that is gone fails with code 1.
    const TRun missing = RunProgram(L"-UNINSTALL -SILENT");
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_NE(missing.err.find("removal failed"), std::string::npos) << missing.err;
}

TEST_F(ServiceHostWin, TheServiceControlManagerStartsAndStopsTheService)
{
    ASSERT_EQ(RunProgram(L"-INSTALL -SILENT").exitCode, 0u);
    const SC_HANDLE service = OpenService(SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    CloseServiceHandle(service);
}

// Windows allows no work after "stopped": the final save (the module's
// destructor) is made while the stop is pending, its checkpoint advancing,
// so the file holds what only that save writes the moment the manager says
// "stopped". The manager lets a program send the stop only; preshutdown and
// shutdown come from the system and take the same path in the handler.
TEST_F(ServiceHostWin, StoppedIsReportedOnlyAfterTheFinalSave)
{
    qel::test::TempDir dir;
    const std::filesystem::path settings = dir.File("settings.txt");
    // The settings path goes into the "Settings File" value, and the service writes "saved" there
    // only in its final save.
    const SC_HANDLE service = InstallAndStart("Settings File", settings.string(), SERVICE_STOP);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    // The manager offers the preshutdown notice (with time for the save) here.
    EXPECT_NE(status.dwControlsAccepted & SERVICE_ACCEPT_PRESHUTDOWN, 0u);
    EXPECT_EQ(status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN, 0u);

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    std::vector<DWORD> checkpoints;
    DWORD waitHint = 0;
    std::string saved = "(not stopped within 20 s)";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms and reads the file the moment STOPPED is first seen; a failing query also
    // ends the loop.
    while (std::chrono::steady_clock::now() < deadline && QueryServiceStatus(service, &status)) {
        if (status.dwCurrentState == SERVICE_STOPPED) {
            // "(no file)" tells a missing file apart from wrong content in the failure message.
            saved = std::filesystem::exists(settings) ? qel::test::ReadFile(settings) : "(no file)";
            break;
        }
        if (status.dwCurrentState == SERVICE_STOP_PENDING) {
            waitHint = std::max(waitHint, status.dwWaitHint);
            // Only changes are kept: seen values 1, 1, 2, 2, 3 give the list 1, 2, 3.
            if (checkpoints.empty() || checkpoints.back() != status.dwCheckPoint)
                checkpoints.push_back(status.dwCheckPoint);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CloseServiceHandle(service);
    EXPECT_EQ(saved, "saved\n");
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_GT(waitHint, 0u);
    // The save takes 1.5 s: the checkpoint advanced on the way, never back.
    EXPECT_GE(checkpoints.size(), 2u);
    EXPECT_TRUE(std::is_sorted(checkpoints.begin(), checkpoints.end()));
}

// A Winsock client of the test service's greeter.
class TGreeterClient {
public:
    // Failures are not thrown: a failed startup is remembered so cleanup is skipped, and a failed
    // connect only shows in Connected().
    explicit TGreeterClient(std::uint16_t port)
    {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TGreeterClient()
    {
        closesocket(socket_);
        if (started_) WSACleanup();
    }
    bool Connected() const { return connected_; }
    // What arrives within timeout: "" when nothing does.
    std::string Read(DWORD timeoutMs)
    {
        // On Windows SO_RCVTIMEO takes a DWORD of milliseconds; one recv of at most 64 bytes, with
        // "" on timeout, close or error.
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
        char buffer[64];
        const int n = recv(socket_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    bool connected_ = false;
};

// While paused the service's loop holds still: a new client is taken by the
// system but not greeted until continue; stop works from the paused state.
TEST_F(ServiceHostWin, PauseHoldsTheLoopStillUntilContinue)
{
    // The port reaches the service through its "Test Port" value.
    const std::uint16_t port = qel::test::FreeLoopbackPort();
    const SC_HANDLE service = InstallAndStart("Test Port", std::to_string(port), SERVICE_STOP | SERVICE_PAUSE_CONTINUE);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_NE(status.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE, 0u);
    {
        // Scoped, so this connection is closed before the pause.
        TGreeterClient running(port);
        ASSERT_TRUE(running.Connected());
        EXPECT_EQ(running.Read(10000), "hello\r\n");
    }

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &status)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_PAUSED));
    // While paused the connection is still accepted by the system, but no greeting comes within
    // 1.5 s.
    TGreeterClient held(port);
    ASSERT_TRUE(held.Connected());
    EXPECT_EQ(held.Read(1500), "");

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_CONTINUE, &status)) << GetLastError();
    EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
    // The same held connection is greeted once the loop runs again.
    EXPECT_EQ(held.Read(10000), "hello\r\n");

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &status)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_PAUSED));
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    CloseServiceHandle(service);
}

TEST_F(ServiceHostWin, SwitchesAreCheckedBeforeTheModuleExists)
{
    // An unknown switch, a switch without its dash, two actions, and console with install: each
    // ends with code 2 and empty output, so "created" never printed.
    for (const wchar_t* arguments : {L"-bogus", L"INSTALL", L"-INSTALL -UNINSTALL", L"-CONSOLE -INSTALL"}) {
        const TRun run = RunProgram(arguments);
        EXPECT_EQ(run.exitCode, 2u);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.empty());
    }
}

TEST_F(ServiceHostWin, RunByHandItSaysHowToRunAndAFailedConsoleRunIsReported)
{
    // Started with no switch outside the manager, it ends with code 1 and names -CONSOLE in its
    // hint.
    const TRun byHand = RunProgram(L"");
    EXPECT_EQ(byHand.exitCode, 1u);
    EXPECT_NE(byHand.err.find("-CONSOLE"), std::string::npos) << byHand.err;

    // "throw" in QEL_TEST_SERVICE makes the run fail; the module is still created and destroyed,
    // and the error reaches stderr with code 1.
    const TRun failed = RunProgram(L"-console", L"throw");
    EXPECT_EQ(failed.exitCode, 1u);
    EXPECT_EQ(failed.out, "created\ndestroyed\n");
    EXPECT_NE(failed.err.find("Service failed on execute: broken on purpose"), std::string::npos) << failed.err;
}

}  // namespace
