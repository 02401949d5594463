/*
 * Checks how the prepared resource of a c-shadel module is turned from a JSON-like object into a
 * ShadelIR child element and described back as an object. The tests build an input object and a
 * bare module element, call makeShadelResource, then look at the error text, the element or the
 * result of describeShadelResource. The last test goes through a Rack instead and follows the
 * default resource from a newly added module into the written document.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Core/CShadel/ShadelResource.h"
#include "engine/rack/Rack.h"
#include "engine/registry/ModuleResources.h"
#include "engine/util/XmlTag.h"

using namespace orvik;

namespace
{

// Extras are set after the base fields, so an extra with a base name replaces that value and any
// other name adds a field. With base false the object holds the extras alone, which gives cases
// with too few fields.
juce::var resource (std::initializer_list<std::pair<const char*, juce::var>> extra = {}, bool base = true)
{
    auto* o = new juce::DynamicObject();
    if (base)
    {
        o->setProperty ("assetId", "CVL_IR_USER");
        o->setProperty ("sha256", juce::String::repeatedString ("a", 64));
        o->setProperty ("riseSync", true);
        o->setProperty ("riseSeconds", 0.5);
        o->setProperty ("space", 1);
        o->setProperty ("riseBeats", 2.0);
        o->setProperty ("tempoBpm", 120);
    }
    for (const auto& [name, value] : extra)
        o->setProperty (name, value);
    // The returned var holds a counted reference to the object, so nothing here has to delete it.
    return juce::var (o);
}

juce::XmlElement shadelModule()
{
    juce::XmlElement e ("Module");
    e.setAttribute ("typeId", "c-shadel");
    return e;
}

TEST (ConvolutionResource, OtherTypesTakeNoResource)
{
    juce::XmlElement fet ("Module");
    fet.setAttribute ("typeId", "c-1176");
    // A void value means no resource was given, which is fine for a type that takes none and must
    // add no child. The same type refuses a real object.
    EXPECT_TRUE (registry::makeShadelResource (fet, {}).wasOk());
    EXPECT_EQ (fet.getNumChildElements(), 0);
    EXPECT_EQ (registry::makeShadelResource (fet, resource()).getErrorMessage(), "This engine does not accept a prepared resource field");
    EXPECT_TRUE (registry::describeShadelResource (fet).isVoid());
}

TEST (ConvolutionResource, Refusals)
{
    struct Case
    {
        const char* name;
        juce::var value;
        const char* message;
    };
    const auto inf = std::numeric_limits<double>::infinity();
    // The base supplies seven fields, and transform and anticipate are the two optional ones. The
    // count message also covers an eighth field when neither optional name is present. Once
    // transform is there, the eight-field count is accepted and the misspelled name is reported as
    // unknown: 7 + 1 - 1 + 1 = 8.
    const Case cases[] = {
        { "not an object", juce::var ("x"), "C-Shadel requires seven explicit resource fields" },
        { "six fields", resource ({ { "assetId", "x" } }, false), "C-Shadel requires seven explicit resource fields" },
        { "ten fields", resource ({ { "transform", "stretch" }, { "anticipate", true }, { "extra", 1 } }), "C-Shadel requires seven explicit resource fields" },
        { "eight, unknown, no optional", resource ({ { "colour", 1 } }), "C-Shadel requires seven explicit resource fields" },
        { "eight, misspelled with transform", [] { auto r = resource ({ { "transform", "stretch" } }); r.getDynamicObject()->removeProperty ("space"); r.getDynamicObject()->setProperty ("spcae", 1); return r; }(), "Unknown C-Shadel resource field" },
        { "bad transform", resource ({ { "transform", "fold" } }), "C-Shadel transform must be stretch or varispeed" },
        { "numeric anticipate", resource ({ { "anticipate", 1 } }), "C-Shadel anticipate (PRE-VERB) must be boolean" },
        { "numeric hash", resource ({ { "sha256", 5 } }), "C-Shadel identity/hash must be strings and riseSync boolean" },
        { "numeric riseSync", resource ({ { "riseSync", 1 } }), "C-Shadel identity/hash must be strings and riseSync boolean" },
        { "string tempo", resource ({ { "tempoBpm", "120" } }), "C-Shadel timing fields must be finite numbers" },
        { "infinite space", resource ({ { "space", inf } }), "C-Shadel timing fields must be finite numbers" },
    };
    for (const auto& c : cases)
    {
        // A new element for each case keeps a child left by one case from being counted in the
        // next.
        auto e = shadelModule();
        EXPECT_EQ (registry::makeShadelResource (e, c.value).getErrorMessage(), juce::String (c.message)) << c.name;
        // A refusal must leave the module element as it was, without a partly filled child.
        EXPECT_EQ (e.getNumChildElements(), 0) << c.name;
    }
}

TEST (ConvolutionResource, WrittenAndDescribedAgain)
{
    auto seven = shadelModule();
    ASSERT_TRUE (registry::makeShadelResource (seven, resource()).wasOk());
    const auto* ir = seven.getChildByName ("ShadelIR");
    ASSERT_NE (ir, nullptr);
    // The position matters here, not just the presence: schemaVersion has to be the first
    // attribute written.
    EXPECT_EQ (ir->getAttributeName (0), "schemaVersion");
    EXPECT_EQ (ir->getStringAttribute ("reverseMode"), "reversed-ir");
    // Optional fields that were not given stay out of the element, and the description fills them
    // in as varispeed and false.
    EXPECT_FALSE (ir->hasAttribute ("transform"));
    auto described = registry::describeShadelResource (seven);
    EXPECT_EQ (described["transform"].toString(), "varispeed");
    EXPECT_FALSE ((bool) described["anticipate"]);

    auto nine = shadelModule();
    ASSERT_TRUE (registry::makeShadelResource (nine, resource ({ { "transform", "stretch" }, { "anticipate", true } })).wasOk());
    described = registry::describeShadelResource (nine);
    const auto original = resource ({ { "transform", "stretch" }, { "anticipate", true } });
    for (const auto* name : { "assetId", "sha256", "riseSync", "transform", "anticipate" })
        EXPECT_EQ (described[name].toString(), original[name].toString()) << name;
    // Numbers are compared as doubles because some inputs are integers, such as space = 1, and
    // their text may differ after the trip through an attribute.
    for (const auto* name : { "riseSeconds", "space", "riseBeats", "tempoBpm" })
        EXPECT_EQ ((double) described[name], (double) original[name]) << name;
    // Seven required fields plus the two optional ones, so the description adds no field of its
    // own.
    EXPECT_EQ (described.getDynamicObject()->getProperties().size(), 9);
}

TEST (ConvolutionResource, NewModuleStartsWithTheDefaultResource)
{
    Rack rack;
    ASSERT_TRUE (rack.addModule ("c-shadel").wasOk());
    ASSERT_TRUE (rack.addModule ("c-1176").wasOk());
    const auto& modules = rack.getModules();
    ASSERT_NE (modules[0].preserved, nullptr);
    EXPECT_EQ (modules[1].preserved, nullptr);
    shadel::ShadelIrResource read;
    ASSERT_TRUE (shadel::parseShadelResource (modules[0].preserved.get(), read).wasOk());
    // The addresses are compared: the parsed resource has to point at the first entry of the
    // factory table itself, not at an equal copy.
    EXPECT_EQ (read.factoryIr, &shadel::kFactoryIrs[0]);
    EXPECT_TRUE (read.stretch);

    // The written document carries it.
    const auto written = rack.writeState();
    const juce::XmlElement* module = nullptr;
    // The c-shadel was added first, so it is the first child of the container. The null check
    // below fails the test if no container or module was written.
    for (const auto* modulesElement : written->getChildWithTagNameIterator ("Modules"))
        module = modulesElement->getFirstChildElement();
    ASSERT_NE (module, nullptr);
    const auto described = registry::describeShadelResource (*module);
    EXPECT_EQ (described["assetId"].toString(), "CVL_IR_SHADEL_COURIER_01");
    EXPECT_EQ (described["sha256"].toString(), juce::String (shadel::kFactoryIrs[0].sha256));
    EXPECT_EQ ((double) described["riseSeconds"], 0.5);
    EXPECT_EQ ((double) described["tempoBpm"], 120.0);
    // A new module starts with stretch, unlike a resource without a transform, which is described
    // as varispeed.
    EXPECT_EQ (described["transform"].toString(), "stretch");
    EXPECT_FALSE ((bool) described["riseSync"]);
}

} // namespace

