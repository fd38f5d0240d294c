#pragma once
// The service's report lines as the console reads them. A line is recognised
// by its beginning, in this order; the first match wins:
//
//   | #  | the line begins with                     | report                        |
//   |----|------------------------------------------|-------------------------------|
//   |    | anything but "["                         | NotAReport                    |
//   | 1  | [Service Settings Reloaded]              | SettingsReloaded              |
//   | 2  | [SOURCE:                                 | AccessCode                    |
//   | 3  | [InputClient Set to:                     | ItemSetting(InputClient)      |
//   | 4  | [InputClient                             | ItemStatus(InputClient)       |
//   | 5  | [InputServer Set to:                     | ItemSetting(InputServer)      |
//   | 6  | [InputServer                             | ItemStatus(InputServer)       |
//   | 7  | [OutputClient Set to:                    | ItemSetting(OutputClient)     |
//   | 8  | [OutputClient                            | ItemStatus(OutputClient)      |
//   | 9  | [OutputServer Set to:                    | ItemSetting(OutputServer)     |
//   | 10 | "[OutputServer " (with the blank)        | ItemStatus(OutputServer)      |
//   | 11 | [CommandSocket Closed.], [CommandSocket  | ItemStatus(Service)           |
//   |    | Listening - , ... Set to:, [CommandSocket[|                              |
//   | 12 | [ActivityLog                             | SwitchSetting(ActivityLog)    |
//   | 13 | [InputLog                                | SwitchSetting(InputLog)       |
//   | 14 | [Server[                                 | FoundServer                   |
//   | 15 | [RefreshRequest                          | SwitchSetting(RefreshRequest) |
//   |    | anything else                            | OtherReport                   |
//
// Rows 3 to 11 come from the item table (kItems), rows 12, 13 and the
// refresh switch from the switch table (kSwitches); no beginning of one row
// begins another's, and each item's "Set to:" line is tested before its
// shorter beginning.

#include <string>
#include <string_view>
#include <variant>

#include "console/core/ItemTable.h"

namespace qel::console {

// What a status line says of an item.
enum class ItemState {
    Working,   // receiving, sending, listening
    Disabled,  // closed and disabled by command (servers: disabled or closed)
    Other,     // anything else: the line is only shown
};

struct NotAReport {};
struct SettingsReloaded {};
// The line's "[SOURCE:" and its first "]" removed, trimmed.
struct AccessCode {
    std::string code;
};
// An item's address and port, from its "Set to:" line.
struct ItemSetting {
    ItemId item;
    std::string address;
    std::string port;
};
struct ItemStatus {
    ItemId item;
    ItemState state;
};
struct SwitchSetting {
    SwitchId id;
    bool on;
};
// One feed server of the service's scan; index is -1 when not a number.
struct FoundServer {
    int index;
    std::string address;
    std::string port;
};
struct OtherReport {};

using Report = std::variant<NotAReport, SettingsReloaded, AccessCode, ItemSetting, ItemStatus, SwitchSetting,
                            FoundServer, OtherReport>;

// Recognises one received line (UTF-8, without its line end). Pure.
Report ParseReport(std::string_view line);

}  // namespace qel::console
