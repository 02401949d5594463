#pragma once

#include "installer/platform/Platform.h"
#include "installer/platform/StepHook.h"

namespace orvik::installer
{

// The platform layer on Linux. Info.plist files are read by a small reader
// of the XML property lists the build writes; the signature is the
// SHA-256 list the build seals into each bundle (Apple code signatures are
// not checked: this layer has no way to); the lock, staging and swaps are
// POSIX calls that never follow a link where one could be planted; the
// Trash is the freedesktop home Trash.
class LinuxPlatform : public Platform
{
public:
    // Called right before each change; see StepHook.
    void setStepHook (StepHook hook) { stepHook = std::move (hook); }

    std::optional<InfoPlist> readInfoPlist (const std::filesystem::path& bundle) override;
    bool hasValidSignature (const std::filesystem::path& bundle) override;
    bool exists (const std::filesystem::path& path) override;
    std::error_code createFolders (const std::filesystem::path& folder) override;
    std::error_code createFolder (const std::filesystem::path& folder) override;
    std::error_code copyBundle (const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::error_code removeTree (const std::filesystem::path& path) override;
    LockResult lockExclusively (const std::filesystem::path& file) override;
    std::error_code rename (const std::filesystem::path& from, const std::filesystem::path& to, bool exchange) override;
    std::error_code moveToTrash (const std::filesystem::path& path) override;
    std::string newUuid() override;

private:
    std::error_code hook (Step step, const std::filesystem::path& path) const
    {
        return stepHook ? stepHook (step, path) : std::error_code();
    }

    StepHook stepHook;
};

} // namespace orvik::installer
