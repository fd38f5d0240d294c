// The service's recovery actions. wine's service control manager accepts
// failure actions but keeps nothing, so the two calls are given a store that
// answers as Windows does; the real manager is asked too.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/service_host/RecoveryActionsWin.h"

namespace {

// What Windows keeps for one service; nullopt makes every query fail (the
// level is unknown to the manager).
struct TStore {
    std::optional<std::vector<SC_ACTION>> actions = std::vector<SC_ACTION>{};
    DWORD resetPeriod = 0;
    bool rebootMessageOrCommand = false;
    int changes = 0;
};
TStore store;

BOOL WINAPI Query(SC_HANDLE, DWORD level, BYTE* buffer, DWORD size, DWORD* needed)
{
    if (level != SERVICE_CONFIG_FAILURE_ACTIONS || !store.actions) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    const std::vector<SC_ACTION>& actions = *store.actions;
    *needed = static_cast<DWORD>(sizeof(SERVICE_FAILURE_ACTIONSW) + actions.size() * sizeof(SC_ACTION));
    if (buffer == nullptr || size < *needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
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
    if (level != SERVICE_CONFIG_FAILURE_ACTIONS) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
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
    }
}

TEST(RecoveryActions, ActionsAlreadyThereAreKept)
{
    // Ours from an earlier start, and an administrator's choice of none.
    for (const auto& kept : {std::vector<SC_ACTION>{{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}},
                             std::vector<SC_ACTION>{{SC_ACTION_NONE, 0}}}) {
        store = {};
        store.actions = kept;
        store.resetPeriod = 3600;
        EXPECT_TRUE(qel::svc::EnsureRecoveryActions(nullptr, kStoreCalls));
        EXPECT_EQ(store.changes, 0);
        EXPECT_EQ(store.actions->size(), kept.size());
        EXPECT_EQ(store.resetPeriod, 3600u);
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
        EXPECT_TRUE(qel::svc::EnsureRecoveryActions(service)) << GetLastError();
        CloseServiceHandle(service);
    }
    DeleteService(created);
    CloseServiceHandle(created);
    CloseServiceHandle(manager);
}

}  // namespace
