// The main dialog's template, kept as data: its size, caption and the 22 control records from
// which the dialog builds its widgets. Positions and sizes are in dialog units: a quarter of the
// font's average character width horizontally, an eighth of its height vertically.
#pragma once

#include <array>
#include <cstdint>

enum class ControlKind {
    Static,      // a label
    GroupBox,    // a frame with a caption
    ComboBox,    // a drop-down list; its height is that of the dropped-down list
    Edit,        // a single-line text field
    PushButton,  // a command button
    AutoCheckBox // a check box that toggles itself
};

// Style words of a control record.
namespace ControlStyle {
constexpr uint32_t Center = 1u << 0;       // text centred
constexpr uint32_t Right = 1u << 1;        // text right-aligned
constexpr uint32_t Group = 1u << 2;        // starts a group of controls
constexpr uint32_t TabStop = 1u << 3;      // reached with the Tab key
constexpr uint32_t ReadOnly = 1u << 4;     // the user cannot type into it
constexpr uint32_t AutoHScroll = 1u << 5;  // scrolls text wider than the field
constexpr uint32_t Border = 1u << 6;       // drawn with a border
constexpr uint32_t VScroll = 1u << 7;      // the drop-down list has a scroll bar
constexpr uint32_t DropDownList = 1u << 8; // a list to choose from, no typing
} // namespace ControlStyle

struct ControlRecord {
    int nId;
    ControlKind kind;
    const char16_t* pszText; // nullptr: no text
    int x;
    int y;
    int cx;
    int cy;
    uint32_t nStyle;
};

struct DialogTemplate {
    int nId;
    const char16_t* pszCaption;
    int cx;
    int cy;
    std::array<ControlRecord, 22> controls; // template order: tab order and drawing order
};

extern const DialogTemplate g_mainDialog;
