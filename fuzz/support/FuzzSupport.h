#pragma once

#include <cstddef>
#include <functional>

#include <juce_core/juce_core.h>

namespace orvik::fuzzing
{

// Stops the run on a broken invariant: prints the target, what broke and the
// evidence, then traps, so libFuzzer keeps the input as a crash.
[[noreturn]] void violation (const char* target, const char* what, const juce::String& detail);

// Runs body on a new thread whose stack is `bytes` long. The parsers,
// copiers and writers of XML and JSON recurse once per level; a target that
// runs each input on a stack just big enough for the deepest input it must
// accept turns any nesting that slips past the checks into a stack overflow,
// which the fuzzer's small inputs would never cause on a normal stack.
void runOnStack (std::size_t bytes, const std::function<void()>& body);

// The stack body takes, measured on a painted 32 MiB stack, plus a quarter,
// in whole pages: what runOnStack then gives every input.
std::size_t stackFor (const std::function<void()>& body);

// The text up to its first NUL. A string made from bytes and a length keeps
// what follows a NUL, but the checks before a parse read up to it only, so
// a text they let through must parse the same when cut there.
juce::String upToFirstNul (const juce::String& text);

} // namespace orvik::fuzzing
