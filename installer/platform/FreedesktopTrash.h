#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "installer/platform/StepHook.h"

// The user's Trash as desktops on Linux keep it: "files/" holds what was
// trashed, "info/" one "<name>.trashinfo" per item saying where it came from
// and when.
namespace orvik::installer::trash
{

// $XDG_DATA_HOME/Trash when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/Trash (HOME, or the account's home folder).
std::filesystem::path homeTrash();

// The information file's text for an item trashed from `original` (an
// absolute path) at `deletionDate` ("YYYY-MM-DDThh:mm:ss", local time).
std::string infoText (const std::filesystem::path& original, std::string_view deletionDate);

// Moves the item into the home Trash under a name no other trashed item
// has, its information file written first (which reserves the name). An
// item on another file system is copied in and then removed.
std::error_code moveToTrash (const std::filesystem::path& item, const StepHook& hook);

} // namespace orvik::installer::trash
