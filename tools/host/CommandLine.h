#pragma once

#include <iostream>

#include <juce_events/juce_events.h>

namespace orvik::tools
{

// Exit status of a tool refused its arguments, a plug-in or a file.
inline constexpr int exitError = 2;

// Writes "<program>: <message>" to the error stream after whatever the
// output stream holds, and answers exitError.
inline int failWith (const char* program, const juce::String& message)
{
    std::cout.flush();
    std::cerr << program << ": " << message << "\n";
    return exitError;
}

// The shape every tool's command line has: the arguments parsed into
// Options (a refusal printed with a pointer to --help), --help answered
// with the usage text, then the work, on the thread that owns the message
// manager, because the hosted plug-in formats need one.
template <typename Options, typename Parse, typename Run>
int runCommandLine (int argc, char* argv[], const char* program, const char* usage, Parse&& parse, Run&& run)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    Options options;
    if (const juce::Result parsed = parse (args, options); parsed.failed())
    {
        failWith (program, parsed.getErrorMessage());
        std::cerr << "Run " << program << " --help for the options.\n";
        return exitError;
    }
    if (options.help)
    {
        std::cout << usage;
        return 0;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    const int status = run (options);
    std::cout.flush();
    return status;
}

} // namespace orvik::tools
