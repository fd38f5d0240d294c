#pragma once
// A trial item table with the rows the table allows beside the real ones: a
// lamp with a caption and only its status line, and a row with fields and a
// Set button but no caption over its lamp. The control list and both views
// are built from it.

#include <span>

#include "console/core/ItemTable.h"

namespace qel::console::test {

inline std::span<const ItemRow> TrialTable()
{
    static const ItemRow rows[] = {
        {.id = ItemId::Service,
         .reportName = "Trial",
         .lamp = "led_trial",
         .lampLeft = 8,
         .hint = "Trial",
         .caption = "Trial",
         .captionName = "labTrial",
         .captionPlace = {0, 1, 0},
         .statusLabel = "labTrialStatus",
         .statusPlace = {393, 99, 0},
         .shown = RowShown::Never,
         .statusShown = RowShown::Configuration},
        {.id = ItemId::InputClient,
         .reportName = "Bare",
         .lamp = "led_bare",
         .lampLeft = 39,
         .hint = "Bare",
         .statusLabel = "labBare",
         .statusPlace = {393, 147, 0},
         .address = {"edtBareAddr", FieldRow::LabeledEdit, "Bare Host", nullptr, {}, {8, 144, 183}, "localhost"},
         .port = {"edtBarePort", FieldRow::LabeledEdit, nullptr, nullptr, {}, {197, 144, 59}, nullptr},
         .set = {"btnSetBare", "Set", {262, 144, 59}},
         .shown = RowShown::Configuration,
         .statusShown = RowShown::Configuration},
    };
    return rows;
}

}  // namespace qel::console::test
