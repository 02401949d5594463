// The equaliser as a plug-in holds it: built into a module that is loaded
// at run time, where thread-local storage is allocated lazily per thread.
#include <vector>

#include "Core/CVeskel/VeskelEngineAdapter.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "engine/registry/ParameterRegistry.h"

namespace
{

struct Probe
{
    orvik::VeskelEngineAdapter adapter;
    std::vector<float> steady, moving;
    std::vector<float> left, right;
};

float normalised (const char* id, double real)
{
    const auto index = orvik::registry::findParameterIndex ("c-veskel", id);
    const auto& d = orvik::registry::getParameterDescriptors ("c-veskel")[(std::size_t) index];
    return d.steps >= 2 ? (float) (real / (d.steps - 1)) : d.toNormalised (real);
}

} // namespace

// Message side: a prepared equaliser with a dynamic band, auto gain, and a
// second value list to move to (so that blocks redesign bands, fade banks
// and estimate the automatic gain).
extern "C" __attribute__ ((visibility ("default"))) void* veskelProbeCreate()
{
    auto* p = new Probe;
    p->steady = orvik::registry::getDefaultParameterValues ("c-veskel");
    p->steady[(std::size_t) orvik::registry::findParameterIndex ("c-veskel", "band.1.enabled")] = 1.0f;
    p->steady[(std::size_t) orvik::registry::findParameterIndex ("c-veskel", "band.1.slope")] = normalised ("band.1.slope", 96.0);
    p->steady[(std::size_t) orvik::registry::findParameterIndex ("c-veskel", "band.1.dynamic")] = 1.0f;
    p->steady[(std::size_t) orvik::registry::findParameterIndex ("c-veskel", "band.1.threshold")] = normalised ("band.1.threshold", -50.0);
    p->steady[(std::size_t) orvik::registry::findParameterIndex ("c-veskel", "autoGain")] = 1.0f;
    p->moving = p->steady;
    p->moving[(std::size_t) orvik::registry::findParameterIndex ("c-veskel", "band.1.gain")] = normalised ("band.1.gain", 4.0);
    p->left.assign (64, 0.0f);
    p->right.assign (64, 0.0f);
    if (p->adapter.prepare (64, 2, p->steady.data(), p->steady.size(), 48000.0, false).failed())
    {
        delete p;
        return nullptr;
    }
    return p;
}

// Audio thread: blocks of a loud tone, the values moving half way.
extern "C" __attribute__ ((visibility ("default"))) int veskelProbeProcess (void* handle, int blocks)
{
    auto* p = static_cast<Probe*> (handle);
    int ok = 0;
    for (int k = 0; k < blocks; ++k)
    {
        for (int i = 0; i < 64; ++i)
            p->left[(std::size_t) i] = p->right[(std::size_t) i] = (float) ((i % 24) - 12) / 12.0f;
        float* ch[2] = { p->left.data(), p->right.data() };
        const auto& values = k < blocks / 2 ? p->steady : p->moving;
        ok += p->adapter.process (ch, 2, 64, values.data(), values.size(), false) ? 1 : 0;
    }
    return ok;
}

extern "C" __attribute__ ((visibility ("default"))) void veskelProbeDestroy (void* handle)
{
    delete static_cast<Probe*> (handle);
}
