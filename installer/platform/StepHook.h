#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace orvik::installer
{

// The changes the platform layer makes to the file system, one kind each.
enum class Step
{
    createFolder, // a folder created (staging, destination, lock or trash folders)
    lock,         // the update lock opened and taken
    copy,         // one folder or file created while copying a bundle
    rename,       // one atomic rename or exchange
    remove,       // one file, link or folder removed
    trashInfo,    // a Trash information file written
    trashMove,    // an item moved into the Trash
};

// Called right before each change with the path it changes. An error it
// returns stands for the system's: the change is not made, and the
// operation fails with that error. The tests inject their faults here, and
// stop the process here to see what an interrupted update leaves.
using StepHook = std::function<std::error_code (Step, const std::filesystem::path&)>;

} // namespace orvik::installer
