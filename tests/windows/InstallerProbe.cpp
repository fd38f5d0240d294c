// What the installer test asks of Windows where wine's own tools say nothing
// ("sc qc" is missing under wine):
//   installer_probe port           a free loopback port
//   installer_probe service NAME   the service's configuration and state, one
//                                  "name=value" line each; exit status 1 when
//                                  there is no such service
//   installer_probe refusals PKG   the messages of the package's launch
//                                  conditions, one a line (wine's log leaves
//                                  out the one a quiet install refuses with)
// Text is written as UTF-8.

#include <windows.h>

#include <msiquery.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/TolvUtils.h"

namespace qel::test {
std::uint16_t FreeLoopbackPort();
}

namespace {

std::string Narrow(const wchar_t* text, UINT codePage = CP_UTF8)
{
    if (text == nullptr || *text == L'\0') return {};
    const int n = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(codePage, 0, text, -1, result.data(), n, nullptr, nullptr);
    return result;
}

std::wstring Wide(const char* text)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring result(n > 0 ? n - 1 : 0, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, result.data(), n);
    return result;
}

// Fills buffer through query(buffer, size, needed); false when it fails.
template <typename Query>
bool Ask(std::vector<BYTE>& buffer, Query query)
{
    DWORD needed = 0;
    query(nullptr, 0, &needed);
    buffer.assign(needed, 0);
    return needed > 0 && query(buffer.data(), needed, &needed);
}

int Service(const wchar_t* name)
{
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS) : nullptr;
    if (service == nullptr) {
        std::printf("error=%lu\n", GetLastError());
        return 1;
    }
    std::vector<BYTE> buffer;
    if (Ask(buffer, [&](BYTE* b, DWORD s, DWORD* n) {
            return QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), s, n);
        })) {
        const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
        std::printf("type=%lu\nstart=%lu\nerror-control=%lu\ndisplay-name=%s\npath=%s\naccount=%s\n", config->dwServiceType,
                    config->dwStartType, config->dwErrorControl, Narrow(config->lpDisplayName).c_str(),
                    Narrow(config->lpBinaryPathName).c_str(), Narrow(config->lpServiceStartName).c_str());
    }
    if (Ask(buffer, [&](BYTE* b, DWORD s, DWORD* n) {
            return QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, b, s, n);
        }))
        std::printf("description=%s\n",
                    Narrow(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription).c_str());
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
        std::printf("state=%lu\npid=%lu\n", status.dwCurrentState, status.dwProcessId);
        // The file the running process was started from, and its version.
        if (const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId)) {
            wchar_t image[MAX_PATH];
            DWORD size = MAX_PATH;
            if (QueryFullProcessImageNameW(process, 0, image, &size)) {
                std::printf("process-image=%s\nprocess-image-version=%s\n", Narrow(image).c_str(),
                            qel::GetFileVersionString(Narrow(image, CP_ACP)).c_str());
            }
            CloseHandle(process);
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}

int Refusals(const wchar_t* package)
{
    MSIHANDLE database = 0, view = 0, record = 0;
    if (MsiOpenDatabaseW(package, reinterpret_cast<LPCWSTR>(MSIDBOPEN_READONLY), &database) != ERROR_SUCCESS ||
        MsiDatabaseOpenViewW(database, L"SELECT `Description` FROM `LaunchCondition`", &view) != ERROR_SUCCESS ||
        MsiViewExecute(view, 0) != ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot read the launch conditions\n");
        return 1;
    }
    while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        wchar_t text[1024];
        DWORD size = 1024;
        if (MsiRecordGetStringW(record, 1, text, &size) == ERROR_SUCCESS)
            std::printf("%s\n", Narrow(text).c_str());
        MsiCloseHandle(record);
    }
    MsiCloseHandle(view);
    MsiCloseHandle(database);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "port" && argc == 2) {
        std::printf("%u\n", static_cast<unsigned>(qel::test::FreeLoopbackPort()));
        return 0;
    }
    if (command == "service" && argc == 3) return Service(Wide(argv[2]).c_str());
    if (command == "refusals" && argc == 3) return Refusals(Wide(argv[2]).c_str());
    std::fprintf(stderr, "usage: installer_probe port | service NAME | refusals PACKAGE\n");
    return 2;
}
