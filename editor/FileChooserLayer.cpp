#include "editor/FileChooserLayer.h"

#include <cstdlib>
#include <optional>

namespace orvik
{
namespace
{

// The framework's zenity path moves the whole process into the dialog's
// start folder and sets WINDOWID for the child it starts, and leaves both
// so. In a plug-in that process is the host's, whose relative paths would
// then point elsewhere: both are put back once the child has started (it
// has its own copies by then, and zenity prints absolute paths).
class ProcessSettingsRestore
{
public:
    ProcessSettingsRestore() : workingDirectory (juce::File::getCurrentWorkingDirectory())
    {
        if (const char* value = std::getenv ("WINDOWID"))
            windowId = std::string (value);
    }

    ~ProcessSettingsRestore()
    {
        if (workingDirectory.getFullPathName().isNotEmpty() && workingDirectory != juce::File::getCurrentWorkingDirectory())
            workingDirectory.setAsCurrentWorkingDirectory();
        const char* now = std::getenv ("WINDOWID");
        if (windowId.has_value() && (now == nullptr || *windowId != now))
            setenv ("WINDOWID", windowId->c_str(), 1);
        else if (! windowId.has_value() && now != nullptr)
            unsetenv ("WINDOWID");
    }

    ProcessSettingsRestore (const ProcessSettingsRestore&) = delete;
    ProcessSettingsRestore& operator= (const ProcessSettingsRestore&) = delete;

private:
    juce::File workingDirectory;
    std::optional<std::string> windowId;
};

class NativeDialog : public FileChooserLayer::Dialog
{
public:
    NativeDialog (const FileChooserLayer::Settings& settings, juce::Component& parent)
        : chooser (settings.title, settings.startAt, settings.patterns, true, false, &parent),
          flags ((settings.save ? juce::FileBrowserComponent::saveMode : juce::FileBrowserComponent::openMode)
                 | juce::FileBrowserComponent::canSelectFiles)
    {
    }

    void launch (FileChooserLayer::Answer answer) override
    {
        // The framework sets up the child process (and changes the working
        // folder) inside launchAsync, so the restore wraps exactly that.
        const ProcessSettingsRestore restore;
        chooser.launchAsync (flags, [answer = std::move (answer)] (const juce::FileChooser& done) { answer (done.getResult()); });
    }

private:
    juce::FileChooser chooser;
    const int flags;
};

class NativeLayer : public FileChooserLayer
{
public:
    std::unique_ptr<Dialog> create (const Settings& settings, juce::Component& parent) override
    {
        return std::make_unique<NativeDialog> (settings, parent);
    }
};

} // namespace

std::unique_ptr<FileChooserLayer> FileChooserLayer::createNative()
{
    return std::make_unique<NativeLayer>();
}

} // namespace orvik
