// The page builds every module's controls from catalogue.js; a catalogue
// that differs from the registry would show wrong ranges, names or value
// texts. Regenerate with: build/tools/page-catalogue/page_catalogue
// editor/project/rack/catalogue.js

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include "engine/registry/ModuleResources.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "tools/page-catalogue/PageCatalogue.h"

namespace
{

TEST (PageCatalogue, CommittedScriptIsTheRegistrysOwn)
{
    const juce::File committed (ORVIK_PAGE_CATALOGUE);
    ASSERT_TRUE (committed.existsAsFile()) << committed.getFullPathName();
    juce::MemoryBlock bytes;
    ASSERT_TRUE (committed.loadFileAsData (bytes));
    const auto built = orvik::tools::buildPageCatalogue();
    EXPECT_TRUE (std::string ((const char*) bytes.getData(), bytes.getSize()) == built)
        << "editor/project/rack/catalogue.js is stale: run page_catalogue editor/project/rack/catalogue.js";
}

// The script is read by the page as JSON inside one assignment; every type
// and every descriptor must come out, with the exact numbers.
TEST (PageCatalogue, HoldsEveryTypeAndDescriptorExactly)
{
    const auto text = juce::String (orvik::tools::buildPageCatalogue());
    const auto start = text.indexOf ("Object.freeze(") + (int) std::string_view ("Object.freeze(").size();
    const auto end = text.lastIndexOf (");");
    const auto parsed = juce::JSON::parse (text.substring (start, end));
    ASSERT_TRUE (parsed.isArray());
    const auto rows = orvik::registry::moduleRows();
    ASSERT_EQ ((std::size_t) parsed.size(), rows.size());
    for (std::size_t t = 0; t < rows.size(); ++t)
    {
        const auto& type = parsed[(int) t];
        const auto typeId = rows[t]->entry.typeId;
        EXPECT_EQ (type["typeId"].toString(), juce::String (typeId.data(), typeId.size()));
        // A new module of the page carries the resource a new module of the
        // rack starts with (the convolver's default IR), or none.
        const auto element = orvik::registry::makeDefaultModuleElement (typeId);
        const auto resource = element != nullptr ? orvik::registry::describeShadelResource (*element) : juce::var();
        EXPECT_EQ (juce::JSON::toString (type["defaultResource"], true), juce::JSON::toString (resource, true)) << typeId;
        const auto descriptors = orvik::registry::getParameterDescriptors (typeId);
        ASSERT_EQ ((std::size_t) type["parameters"].size(), descriptors.size()) << typeId;
        for (std::size_t i = 0; i < descriptors.size(); ++i)
        {
            const auto& d = descriptors[i];
            const auto& p = type["parameters"][(int) i];
            EXPECT_EQ (p["id"].toString(), d.id);
            EXPECT_EQ (p["unit"].toString(), d.unit);
            EXPECT_EQ ((double) p["minimum"], d.minimum) << d.id;
            EXPECT_EQ ((double) p["maximum"], d.maximum) << d.id;
            EXPECT_EQ ((float) (double) p["defaultNormalised"], d.defaultNormalised) << d.id;
            EXPECT_EQ ((int) p["steps"], d.steps) << d.id;
            EXPECT_EQ ((int) p["law"], d.law) << d.id;
            EXPECT_EQ (p["choices"].size(), d.choices.size()) << d.id;
        }
    }
}

} // namespace
