/*
 * Builds the real-time state of one module from its document record: engine, live values, the
 * audio thread's copy of them, cleared scope rings and the bypass flag. A type without a catalogue
 * or table row keeps an empty typeId or zero meter flags.
 */
#include "engine/rack/PreparedModule.h"

#include "engine/registry/EngineFactory.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"

namespace orvik
{

PreparedModule::PreparedModule (const ModuleRecord& record)
{
    const auto id = registry::toView (record.typeId);
    engine = registry::createModuleEngine (id, record.preserved.get());
    // Viewing the row's text instead of the record's keeps typeId independent of the record's
    // lifetime.
    if (const auto* row = registry::findCatalogueEntry (id))
        typeId = row->typeId;
    if (const auto* row = registry::findModuleRow (id))
        meters = row->meters;

    valueCount = record.values.size();
    liveValues = std::make_unique<std::atomic<float>[]> (valueCount);
    // Both copies start equal and both sequence counters at 0, so no copy is due until a writer
    // moves liveSequence.
    for (std::size_t i = 0; i < valueCount; ++i)
    {
        liveValues[i].store (record.values[i], std::memory_order_relaxed);
        if (i < engineValues.size())
            engineValues[i] = record.values[i];
    }

    waveIn = std::make_unique<std::atomic<std::uint64_t>[]> ((std::size_t) waveFrames);
    waveOut = std::make_unique<std::atomic<std::uint64_t>[]> ((std::size_t) waveFrames);
    for (int i = 0; i < waveFrames; ++i)
    {
        waveIn[(std::size_t) i].store (0, std::memory_order_relaxed);
        waveOut[(std::size_t) i].store (0, std::memory_order_relaxed);
    }
    bypass.store (record.bypass, std::memory_order_release);
}

} // namespace orvik
