#pragma once

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvik
{

// What the editor's file dialogs need of the system's file chooser, so
// that the dialogs' own rules can be driven without a person at a screen.
// The production form is the framework's asynchronous native chooser; a
// test gives a form of its own that answers as it is told. Message thread.
class FileChooserLayer
{
public:
    struct Settings
    {
        juce::String title;
        juce::File startAt;
        juce::String patterns; // "*.a;*.b"
        bool save = false;     // save mode, else open; files only either way
    };

    // Called once with the chosen file, or with juce::File() when the user
    // cancelled.
    using Answer = std::function<void (const juce::File& chosen)>;

    // One dialog. Destroying it closes what is still open; the production
    // form then never answers.
    class Dialog
    {
    public:
        virtual ~Dialog() = default;
        virtual void launch (Answer answer) = 0;
    };

    virtual ~FileChooserLayer() = default;
    virtual std::unique_ptr<Dialog> create (const Settings& settings, juce::Component& parent) = 0;

    // juce::FileChooser::launchAsync: the native dialog when the system
    // offers one (on Linux zenity or kdialog, run as a child process), else
    // the framework's own; never an overwrite prompt, never into packages.
    static std::unique_ptr<FileChooserLayer> createNative();
};

} // namespace orvik
