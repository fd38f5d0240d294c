// Stands in for Windows' net command in the console's tests: appends its
// arguments as one line to the file QEL_FAKE_NET_LOG names and exits with
// the code QEL_FAKE_NET_EXIT gives (0 when unset).

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (const wchar_t* log = _wgetenv(L"QEL_FAKE_NET_LOG")) {
        if (FILE* file = _wfopen(log, L"a")) {
            for (int i = 1; i < argc; ++i)
                std::fwprintf(file, L"%ls%ls", i > 1 ? L" " : L"", argv[i]);
            std::fwprintf(file, L"\n");
            std::fclose(file);
        }
    }
    const wchar_t* code = _wgetenv(L"QEL_FAKE_NET_EXIT");
    return code != nullptr ? static_cast<int>(std::wcstol(code, nullptr, 10)) : 0;
}
