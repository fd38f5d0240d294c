// The service's recovery actions and its preshutdown time-out. wine's service
// control manager accepts failure actions but keeps nothing and refuses the
// flag for a stop with an error, so the two calls are given a store that
// answers as Windows does; the real manager is asked too.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/service_host/RecoveryActionsWin.h"

namespace {

// What Windows keeps for one service; nullopt makes every query and change
// of that level fail (the level is unknown to the manager).
struct TStore {
    std::optional<std::vector<SC_ACTION>> actions = std::vector<SC_ACTION>{};
    DWORD resetPeriod = 0;
    bool rebootMessageOrCommand = false;
    int changes = 0;
    std::optional<BOOL> flag = FALSE;
    int flagChanges = 0;
    std::optional<DWORD> preshutdownMs = 180000;
};
TStore store;

BOOL Refuse(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Copies what is kept at a level into buffer as the manager does: the size
// needed first, then the record.
template <typename Record>
BOOL Answer(const Record& record, BYTE* buffer, DWORD size, DWORD* needed)
{
    *needed = sizeof(Record);
    if (buffer == nullptr || size < *needed)
        return Refuse(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, &record, sizeof(Record));
    return TRUE;
}

BOOL WINAPI Query(SC_HANDLE, DWORD level, BYTE* buffer, DWORD size, DWORD* needed)
{
    if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG && store.flag)
        return Answer(SERVICE_FAILURE_ACTIONS_FLAG{*store.flag}, buffer, size, needed);
    if (level == SERVICE_CONFIG_PRESHUTDOWN_INFO && store.preshutdownMs)
        return Answer(SERVICE_PRESHUTDOWN_INFO{*store.preshutdownMs}, buffer, size, needed);
    if (level != SERVICE_CONFIG_FAILURE_ACTIONS || !store.actions)
        return Refuse(ERROR_INVALID_LEVEL);
    const std::vector<SC_ACTION>& actions = *store.actions;
    *needed = static_cast<DWORD>(sizeof(SERVICE_FAILURE_ACTIONSW) + actions.size() * sizeof(SC_ACTION));
    if (buffer == nullptr || size < *needed)
        return Refuse(ERROR_INSUFFICIENT_BUFFER);
    auto* config = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
    *config = {};
    config->dwResetPeriod = store.resetPeriod;
    config->cActions = static_cast<DWORD>(actions.size());
    config->lpsaActions = reinterpret_cast<SC_ACTION*>(buffer + sizeof(SERVICE_FAILURE_ACTIONSW));
    if (!actions.empty())
        std::memcpy(config->lpsaActions, actions.data(), actions.size() * sizeof(SC_ACTION));
    return TRUE;
}

BOOL WINAPI Change(SC_HANDLE, DWORD level, void* info)
{
    if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG && store.flag) {
        store.flag = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
        ++store.flagChanges;
        return TRUE;
    }
    if (level == SERVICE_CONFIG_PRESHUTDOWN_INFO && store.preshutdownMs) {
        store.preshutdownMs = static_cast<const SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
        return TRUE;
    }
    if (level != SERVICE_CONFIG_FAILURE_ACTIONS)
        return Refuse(ERROR_INVALID_LEVEL);
    const auto* config = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
    store.actions = std::vector<SC_ACTION>(config->lpsaActions, config->lpsaActions + config->cActions);
    store.resetPeriod = config->dwResetPeriod;
    store.rebootMessageOrCommand = config->lpRebootMsg != nullptr || config->lpCommand != nullptr;
    ++store.changes;
    return TRUE;
}

const qel::svc::TServiceConfigCalls kStoreCalls{Query, Change};

std::vector<std::pair<SC_ACTION_TYPE, DWORD>> Actions()
{
    std::vector<std::pair<SC_ACTION_TYPE, DWORD>> list;
    for (const SC_ACTION& action : store.actions.value_or(std::vector<SC_ACTION>{}))
        list.emplace_back(action.Type, action.Delay);
    return list;
}

const std::vector<std::pair<SC_ACTION_TYPE, DWORD>> kRestarts = {
    {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};

TEST(RecoveryActions, MissingOrUnreadableActionsBecomeThreeRestartsResetAfterADay)
{
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "no actions yet" : "actions cannot be read");
        store = {};
        if (!readable) store.actions.reset();
        EXPECT_TRUE(qel::svc::EnsureRecoveryActions(nullptr, kStoreCalls));
        EXPECT_EQ(store.changes, 1);
        EXPECT_EQ(Actions(), kRestarts);
        EXPECT_EQ(store.resetPeriod, 86400u);
        EXPECT_FALSE(store.rebootMessageOrCommand);
        // A stop with an error (a failed start) restarts the service too.
        EXPECT_EQ(store.flag, TRUE);
    }
}

TEST(RecoveryActions, ActionsAlreadyThereAreKept)
{
    // An administrator's choice of none, and ours from an earlier start: they
    // stay; ours get the flag where an earlier version did not set it, an
    // administrator's flag is left as it is.
    const std::vector<SC_ACTION> none{{SC_ACTION_NONE, 0}};
    const std::vector<SC_ACTION> ours{{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};
    const struct {
        const char* what;
        std::vector<SC_ACTION> kept;
        BOOL flagBefore;
        BOOL flagAfter;
        int flagChanges;
    } cases[] = {
        {"an administrator's", none, FALSE, FALSE, 0},
        {"ours without the flag", ours, FALSE, TRUE, 1},
        {"ours with the flag", ours, TRUE, TRUE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = {};
        store.actions = c.kept;
        store.resetPeriod = 3600;
        store.flag = c.flagBefore;
        EXPECT_TRUE(qel::svc::EnsureRecoveryActions(nullptr, kStoreCalls));
        EXPECT_EQ(store.changes, 0);
        EXPECT_EQ(store.actions->size(), c.kept.size());
        EXPECT_EQ(store.resetPeriod, 3600u);
        EXPECT_EQ(store.flag, c.flagAfter);
        EXPECT_EQ(store.flagChanges, c.flagChanges);
    }
}

// wine refuses the flag's level, as a system before Vista would: the
// restarts are set all the same and the refusal is reported (the service,
// which logs it, goes on: ServiceHostWin's tests start it under wine).
TEST(RecoveryActions, ARefusedFlagLeavesTheRestartsSet)
{
    store = {};
    store.flag.reset();
    EXPECT_FALSE(qel::svc::EnsureRecoveryActions(nullptr, kStoreCalls));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_EQ(Actions(), kRestarts);
}

TEST(PreshutdownTimeout, CoversTheFinalSaveAndKeepsALongerOne)
{
    const struct {
        const char* what;
        std::optional<DWORD> before;
        bool offered;
        std::optional<DWORD> after;
    } cases[] = {
        {"a short default", 10000, true, qel::svc::kPreshutdownTimeoutMs},
        {"a longer one", 180000, true, 180000},
        {"no preshutdown notice (before Vista)", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = {};
        store.preshutdownMs = c.before;
        EXPECT_EQ(qel::svc::EnsurePreshutdownTimeout(nullptr, kStoreCalls), c.offered);
        EXPECT_EQ(store.preshutdownMs, c.after);
    }
}

TEST(RecoveryActions, SetAlwaysWritesThemAndReportsARefusal)
{
    store = {};
    store.actions = std::vector<SC_ACTION>{{SC_ACTION_NONE, 0}};
    EXPECT_TRUE(qel::svc::SetRecoveryActions(nullptr, kStoreCalls));
    EXPECT_EQ(Actions(), kRestarts);

    const qel::svc::TServiceConfigCalls refusing{Query, [](SC_HANDLE, DWORD, void*) -> BOOL {
                                                     SetLastError(ERROR_ACCESS_DENIED);
                                                     return FALSE;
                                                 }};
    store = {};
    EXPECT_FALSE(qel::svc::EnsureRecoveryActions(nullptr, refusing));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// The real manager takes the call with the rights the service opens itself with.
TEST(RecoveryActions, TheServiceControlManagerAcceptsThem)
{
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    ASSERT_NE(manager, nullptr);
    const SC_HANDLE created = CreateServiceW(manager, L"QelRecoveryTest", L"Qel Recovery Test", DELETE,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             L"C:\\QelRecoveryTest.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(created, nullptr) << GetLastError();
    const SC_HANDLE service =
        OpenServiceW(manager, L"QelRecoveryTest", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START);
    EXPECT_NE(service, nullptr) << GetLastError();
    if (service != nullptr) {
        EXPECT_TRUE(qel::svc::SetRecoveryActions(service)) << GetLastError();
        EXPECT_TRUE(qel::svc::EnsurePreshutdownTimeout(service)) << GetLastError();
        // Windows takes the flag; wine refuses its level.
        if (!qel::svc::SetRestartAfterFailedStop(service)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
        }
        CloseServiceHandle(service);
    }
    DeleteService(created);
    CloseServiceHandle(created);
    CloseServiceHandle(manager);
}

}  // namespace
