#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "engine/registry/ParameterDescriptor.h"

namespace orvik
{

// The check every core engine's setSettings makes before it applies
// anything: each settings field within the range its parameter's descriptor
// gives it, in the units the type's converter writes it, and finite. The
// ranges are read once from the type's descriptor list, so they are written
// in one place only.
//
// An engine builds one gate per settings type on the message side (a
// function-local static that its constructor reaches first):
//
//     using Gate = SettingsGate<Settings>;
//     static const Gate gate (buildXParameterDescriptors(),
//                             { Gate::plain ("input", &Settings::input),
//                               Gate::percent ("mix", &Settings::mix),
//                               Gate::choice ("ratio", &Settings::ratio) });
//
// and its setSettings is then, on the audio thread,
//
//     if (! gate.apply (prepared, next, settings, [&] (const Settings& s) { updateCoefficients (s); }))
//         return false;
//
// followed by whatever an immediate change does. Fields without a range
// (flags, the bypass) are left out.
template <typename Settings>
class SettingsGate
{
public:
    // One settings field and how the converter fills it from its parameter.
    struct Field
    {
        const char* id;
        float Settings::*real;
        int Settings::*index;
        float scale;  // plain value (or choice index) times this ...
        float offset; // ... plus this is the field's value
        bool fromChoice;
    };

    // A numeric parameter as its real value: [minimum, maximum].
    static constexpr Field plain (const char* id, float Settings::*field) noexcept
    {
        return { id, field, nullptr, 1.0f, 0.0f, false };
    }

    // A numeric parameter as a share, its real value x 0.01 in single
    // precision: [minimum, maximum] x 0.01 (0..100 % is 0..1).
    static constexpr Field percent (const char* id, float Settings::*field) noexcept
    {
        return { id, field, nullptr, 0.01f, 0.0f, false };
    }

    // A choice as its index: 0 .. steps - 1.
    static constexpr Field choice (const char* id, int Settings::*field) noexcept
    {
        return { id, nullptr, field, 1.0f, 0.0f, true };
    }

    // A choice whose index i the converter writes as the real value
    // i x step + offset: [offset, (steps - 1) x step + offset].
    static constexpr Field choiceValue (const char* id, float Settings::*field, int step, int offset) noexcept
    {
        return { id, field, nullptr, (float) step, (float) offset, true };
    }

    // Message side (allocates). Every field's id must name a parameter of
    // the list; a gate with one that does not refuses every settings set.
    SettingsGate (ParameterSpan descriptors, std::initializer_list<Field> fields)
    {
        for (const auto& field : fields)
        {
            const ParameterDescriptor* found = nullptr;
            for (const auto& d : descriptors)
                if (d.id == field.id)
                    found = &d;
            if (found == nullptr)
            {
                complete = false;
                continue;
            }
            Check check { field.real, field.index, 0.0f, 0.0f, 0 };
            if (field.fromChoice)
            {
                const int count = std::max (1, found->steps);
                check.count = count;
                check.lo = field.offset;
                check.hi = (float) ((count - 1) * (int) field.scale + (int) field.offset);
            }
            else
            {
                // As the converter rounds: the real value to float, then
                // the share's factor in single precision.
                check.lo = (float) found->minimum * field.scale;
                check.hi = (float) found->maximum * field.scale;
            }
            checks.push_back (check);
        }
    }

    // Audio thread: every field finite and within its range (NaN fails).
    bool accepts (const Settings& s) const noexcept
    {
        if (! complete)
            return false;
        for (const auto& check : checks)
        {
            if (check.index != nullptr)
            {
                if ((unsigned) (s.*check.index) >= (unsigned) check.count)
                    return false;
            }
            else
            {
                const float x = s.*check.real;
                if (! (std::isfinite (x) && x >= check.lo && x <= check.hi))
                    return false;
            }
        }
        return true;
    }

    // Audio thread: the whole of a plain setSettings up to the immediate
    // jumps. Refuses (false, nothing applied) before preparation and when a
    // field is out of range; otherwise recompute (next) runs when next
    // differs from current in any field (exact comparison), while current
    // still holds the old settings, and then current becomes next. current
    // holds what the gate accepted before (or the engine's defaults, which
    // lie within every range), so settings equal to it cost the comparison
    // only.
    template <typename Recompute>
    bool apply (bool prepared, const Settings& next, Settings& current, Recompute&& recompute) const
    {
        if (! prepared)
            return false;
        if (next == current)
            return true;
        if (! accepts (next))
            return false;
        recompute (next);
        current = next;
        return true;
    }

private:
    struct Check
    {
        float Settings::*real;
        int Settings::*index;
        float lo, hi;
        int count;
    };

    std::vector<Check> checks;
    bool complete = true;
};

} // namespace orvik
