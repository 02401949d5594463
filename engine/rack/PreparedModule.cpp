#include "engine/rack/PreparedModule.h"

#include "engine/registry/EngineFactory.h"
#include "engine/registry/ModuleCatalogue.h"

namespace orvik
{

PreparedModule::PreparedModule (const ModuleRecord& record)
{
    const auto id = registry::toView (record.typeId);
    engine = registry::createModuleEngine (id, record.preserved.get());
    if (const auto* row = registry::findCatalogueEntry (id))
        typeId = row->typeId;

    valueCount = record.values.size();
    liveValues = std::make_unique<std::atomic<float>[]> (valueCount);
    for (std::size_t i = 0; i < valueCount; ++i)
    {
        liveValues[i].store (record.values[i], std::memory_order_relaxed);
        if (i < engineValues.size())
            engineValues[i] = record.values[i];
    }

    waveIn = std::make_unique<std::atomic<float>[]> ((std::size_t) waveFrames * 2);
    waveOut = std::make_unique<std::atomic<float>[]> ((std::size_t) waveFrames * 2);
    for (int i = 0; i < waveFrames * 2; ++i)
    {
        waveIn[(std::size_t) i].store (0.0f, std::memory_order_relaxed);
        waveOut[(std::size_t) i].store (0.0f, std::memory_order_relaxed);
    }
    bypass.store (record.bypass, std::memory_order_release);
}

} // namespace orvik
