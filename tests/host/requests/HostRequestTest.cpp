/*
 * Checks the steps a host request passes through in the dispatcher: the shape check, the release
 * of a retired rack and the automation sync, the lookup of the operation, the revision check and
 * the call under the processor's lock. PendingWork leaves the release and the sync waiting, so a
 * test can tell from the processor how far a request got. Some tests go through the processor's
 * own entry point; others call dispatchHostRequest with a small table whose functions record what
 * they saw in the global observed. The last test covers how such a table is built and which faults
 * it refuses.
 */
#include <mutex>
#include <thread>

#include "tests/host/requests/RequestTestSupport.h"
#include "tests/support/FakeModules.h"

namespace orvik::testing
{
namespace
{

const juce::String invalid = "Invalid host request.";
const juce::String unsupported = "Unsupported host operation.";
const juce::String stale = "Host state changed. Reload the current document before applying this older edit.";

// The two things the dispatcher does before every operation, each left
// pending: a cross-fade has finished with a retired rack that still lives
// (its stand-in engine is alive), and the host has moved a bound slot that
// the document has not seen.
class PendingWork
{
public:
    PendingWork()
    {
        useLinkedTypeStandIns (true);
        processor = preparedRequestRack (rackWith (retiredUuid));
        // An editor install of another module: the old playing rack retires
        // and fades out.
        EXPECT_TRUE (install (*processor, rackWith (playingUuid)).wasOk()) << processor->getStatusText();
        auto signal = constantSignal (2, 4096, 0.25f);
        // 4096 samples in blocks of 256 make 16 blocks, enough for the cross-fade to end. The
        // check below then shows that the retired rack outlives its fade until something releases
        // it.
        renderBlocks (*processor, signal, 256);
        EXPECT_TRUE (retiredRackLives());

        int slot = -1;
        EXPECT_TRUE (processor->bindAutomation (gainUuid, "gain", &slot).wasOk());
        // 0.875 is 7/8 and exact in binary, so documentGain can be compared with == after the trip
        // through the document's text.
        processor->getSlot (slot)->setValue (0.875f);
        // Both snapshots are taken after the slot has moved, so a later difference comes from the
        // dispatcher's sync and not from this setup.
        documentBefore = processor->writeDocument()->toString();
        automationRevision = processor->automationRevision.load();
    }

    // The retired uuid appears in the first rack only, so values played under it can come from no
    // engine but the retired one.
    bool retiredRackLives() const { return ! standInPlayedValues (retiredUuid).empty(); }
    // Needs both signs of a sync: the new value in the document and a higher automation revision.
    // A step that wrote the value without raising the revision would not count.
    bool documentSynced() const { return documentGain() == 0.875f && processor->automationRevision.load() > automationRevision; }
    float documentGain() const
    {
        const auto document = processor->writeDocument();
        const auto* modules = document->getChildByName ("Modules");
        // Takes the first child of Parameters, whatever its id, as the gain. The -1 returned when
        // the module is absent can never equal the expected 0.875, so a lost module reads as not
        // synced.
        for (const auto* module : modules->getChildIterator())
            if (module->getStringAttribute ("uuid") == gainUuid)
                return (float) module->getChildByName ("Parameters")->getChildElement (0)->getDoubleAttribute ("value");
        return -1.0f;
    }
    // Nothing at all happened: neither step ran, the document is as it was.
    void expectUntouched() const
    {
        EXPECT_TRUE (retiredRackLives());
        // Compares the whole document as text, so a change to any other module or attribute fails
        // the test as well as one to the gain.
        EXPECT_EQ (processor->writeDocument()->toString(), documentBefore);
        EXPECT_EQ (processor->automationRevision.load(), automationRevision);
    }

    const juce::String retiredUuid = uuidFor (40), playingUuid = uuidFor (41), gainUuid = uuidFor (42);
    std::unique_ptr<PluginProcessor> processor;
    juce::String documentBefore;
    std::uint64_t automationRevision = 0;

private:
    // Both racks hold the same gain module and differ only in the channel module's uuid. The slot
    // is therefore bound to a module of the playing rack, while the retired rack can still be told
    // apart.
    juce::String rackWith (const juce::String& channelUuid) const
    {
        return rackDocument ("<Module uuid='" + channelUuid + "' typeId='c-channel'/>" + gainModule (gainUuid, 0.0f, 0), {},
                             "quality='1x'");
    }
};

TEST (HostRequest, ARequestThatIsNoObjectWithATextOpChangesNothing)
{
    std::vector<juce::var> requests { juce::var(), juce::var::undefined(), juce::var (7), juce::var (1.5), juce::var (true),
                                      juce::var ("state"), json ("[]"), json ("[{\"op\": \"state\"}]") };
    // These are objects, but none has a text under exactly "op". The last one shows that the key
    // itself is case-sensitive.
    for (const char* text : { "{}", "{\"uuid\": \"x\"}", "{\"op\": 7}", "{\"op\": null}", "{\"op\": true}",
                              "{\"op\": [\"state\"]}", "{\"op\": {\"name\": \"state\"}}", "{\"Op\": \"state\"}" })
        requests.push_back (json (text));

    // One instance serves all the requests, because a refusal at this stage must leave the pending
    // work pending. If one request used it up, expectUntouched would fail for that request and for
    // those after it.
    PendingWork work;
    auto& processor = *work.processor;
    const auto status = processor.getStatusText();
    for (const auto& request : requests)
    {
        SCOPED_TRACE (jsonText (request));
        expectRefusal (processor, processor.handleHostRequest (request), invalid);
        work.expectUntouched();
    }
    EXPECT_EQ (processor.getStatusText(), status);
}

TEST (HostRequest, AnUnknownOpIsRefusedAfterTheRetiredRackIsReleasedAndAutomationSynced)
{
    // Matching is exact and case-sensitive; the empty text names nothing.
    const char* requests[] = {
        "{\"op\": \"no-such-operation\"}",
        "{\"op\": \"State\"}",
        "{\"op\": \"state \"}",
        "{\"op\": \"\"}",
        "{\"op\": \"bus-level\\u0020\"}",
        "{\"op\": \"no-such-operation\", \"stateRevision\": -1}",
    };
    for (const char* text : requests)
    {
        SCOPED_TRACE (text);
        // Built anew for each request: here the refusal comes after the release and the sync, so
        // one dispatch uses the pending work up.
        PendingWork work;
        const auto status = work.processor->getStatusText();
        expectRefusal (*work.processor, send (*work.processor, text), unsupported);
        EXPECT_FALSE (work.retiredRackLives());
        EXPECT_TRUE (work.documentSynced()) << work.documentGain();
        EXPECT_EQ (work.processor->getStatusText(), status);
    }
}

// A processor whose state revision has risen to 2 through host-state loads.
std::unique_ptr<PluginProcessor> processorAtRevisionTwo()
{
    auto processor = preparedRequestRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    // Each load raises the revision by one, and the check below pins the total. The tests that
    // follow rely on 2 being current, with 1 stale and 3 ahead.
    for (const float gainDb : { -6.0f, -9.0f })
        loadStateOf (*processor, gainRack ({ { gainDb, 0 } }, "quality='1x'"));
    EXPECT_EQ (processor->getStateRevision(), 2u);
    return processor;
}

TEST (HostRequest, AnEditAgainstAnotherStateRevisionIsRefused)
{
    // Stale, ahead, negative, fractional (1.0 too: a double), and values of
    // other types.
    const char* revisions[] = { "1", "0", "3", "-1", "-2", "1.5", "2.0", "\"2\"", "true", "null", "[2]", "{\"value\": 2}",
                                "999999999999999999" };
    auto processor = processorAtRevisionTwo();
    const auto document = processor->writeDocument()->toString();
    for (const char* op : { "apply", "document" })
        for (const char* revision : revisions)
        {
            // Carries a body for both operations, so the revision is the reason for the refusal
            // whichever one is named. 13 revisions for 2 operations make 26 requests.
            const auto text = juce::String ("{\"op\": \"") + op + "\", \"stateRevision\": " + revision
                              + ", \"document\": {\"page\": \"rack\"}, \"request\": {\"modules\": []}}";
            SCOPED_TRACE (text);
            expectRefusal (*processor, send (*processor, text), stale);
        }
    EXPECT_EQ (processor->writeDocument()->toString(), document);
    // A "document" request that slipped through would have left its page object here.
    EXPECT_TRUE (processor->getEditorDocument().isVoid());
}

// Operations of a table built by a test: each records that it ran and what
// the dispatcher had done by then.
struct Observed
{
    // The starting values of the last three fields are the failing ones, so an operation that
    // never ran cannot pass for one that ran at the right moment.
    int calls = 0;
    juce::String op;
    bool lockHeldElsewhere = false;
    bool retiredRackLived = true;
    bool synced = false;
};
// Globals, because a table entry is a plain function pointer and cannot carry a test's own state.
// A test resets observed before each dispatch it judges.
Observed observed;
PendingWork* currentWork = nullptr;

juce::var observe (PluginProcessor& processor, const juce::var& request)
{
    ++observed.calls;
    observed.op = request["op"].toString();
    // Another thread cannot take the processor's mutex while an operation runs.
    std::thread other ([&processor] {
        std::unique_lock lock (processor.getMutex(), std::try_to_lock);
        observed.lockHeldElsewhere = ! lock.owns_lock();
    });
    // The join comes before any read of lockHeldElsewhere, so the other thread's write is complete
    // and visible.
    other.join();
    if (currentWork != nullptr)
    {
        observed.retiredRackLived = currentWork->retiredRackLives();
        observed.synced = currentWork->documentSynced();
    }
    juce::var reply;
    newReplyObject (reply);
    // "ok" goes in before "ran", the order in which the test below compares the reply as text.
    setReplyProperty (reply, "ok", true);
    setReplyProperty (reply, "ran", observed.op);
    return reply;
}

// A second, distinct function, so that table checks can tell which entry landed where. The tests
// here compare its address and do not call it.
juce::var answerSecond (PluginProcessor&, const juce::var&)
{
    juce::var reply;
    newReplyObject (reply);
    setReplyProperty (reply, "second", true);
    return reply;
}

HostOperationTable testTable (std::initializer_list<const char*> names)
{
    std::vector<HostOperationEntry> entries;
    for (const char* name : names)
        entries.push_back ({ name, &observe });
    HostOperationTable table;
    // Names not passed in stay without a function, which is how the tests get protocol names that
    // the table does not serve.
    EXPECT_TRUE (makeHostOperationTable ({ entries }, table).wasOk());
    return table;
}

TEST (HostRequest, AnOperationRunsUnderTheLockAfterTheRetiredRackAndAutomationSteps)
{
    const auto table = testTable ({ "state", "export", "apply" });
    for (const char* op : { "state", "export", "apply" })
    {
        SCOPED_TRACE (op);
        PendingWork work;
        // Lets observe look at this iteration's pending work. It is cleared straight after the
        // dispatch, since work ends with the iteration and the pointer would dangle.
        currentWork = &work;
        observed = {};
        const auto reply = dispatchHostRequest (*work.processor, json (juce::String ("{\"op\": \"") + op + "\", \"x\": 1}"), table);
        currentWork = nullptr;
        EXPECT_EQ (jsonText (reply), jsonText (json (juce::String ("{\"ok\": true, \"ran\": \"") + op + "\"}")));
        EXPECT_EQ (observed.calls, 1);
        EXPECT_TRUE (observed.lockHeldElsewhere);
        EXPECT_FALSE (observed.retiredRackLived);
        EXPECT_TRUE (observed.synced);
    }

    // Without an operation behind it a protocol name is refused like any
    // other unknown one.
    PendingWork work;
    observed = {};
    expectRefusal (*work.processor, dispatchHostRequest (*work.processor, json ("{\"op\": \"meters\"}"), table), unsupported);
    // The refusal text alone would not show that no other operation was run in place of the
    // missing one.
    EXPECT_EQ (observed.calls, 0);
}

TEST (HostRequest, OnlyApplyAndDocumentCompareTheRevisionAndOnlyWhenTheyCarryOne)
{
    const auto table = testTable ({ "bus-level", "state", "apply", "document", "export" });
    auto processor = processorAtRevisionTwo();
    struct Case
    {
        const char* request;
        bool runs;
    };
    // A null revision counts as one that was carried, so it is refused, while leaving the property
    // out lets the edit run. The current revision is 2, so 1 and 2.5 are refused as well.
    const Case cases[] = {
        { "{\"op\": \"apply\"}", true },
        { "{\"op\": \"document\"}", true },
        { "{\"op\": \"apply\", \"stateRevision\": 2}", true },
        { "{\"op\": \"document\", \"stateRevision\": 2}", true },
        { "{\"op\": \"apply\", \"stateRevision\": 1}", false },
        { "{\"op\": \"document\", \"stateRevision\": 2.5}", false },
        { "{\"op\": \"apply\", \"stateRevision\": null}", false },
        // The other operations pass the revision on untouched.
        { "{\"op\": \"state\", \"stateRevision\": -1}", true },
        { "{\"op\": \"export\", \"stateRevision\": 0.5}", true },
        { "{\"op\": \"bus-level\", \"stateRevision\": 1}", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        observed = {};
        const auto reply = dispatchHostRequest (*processor, json (c.request), table);
        EXPECT_EQ (observed.calls, c.runs ? 1 : 0);
        if (c.runs)
            EXPECT_EQ (reply["ran"].toString(), json (c.request)["op"].toString());
        else
            expectRefusal (*processor, reply, stale);
    }
}

TEST (HostRequest, TheTablePlacesEachOperationAtItsNameAndRefusesFaults)
{
    // Two groups, the first not in protocol order, show that an entry's place comes from its name
    // and not from its position in the group.
    const HostOperationEntry first[] = { { "export", &observe }, { "bus-level", &answerSecond } };
    const HostOperationEntry second[] = { { "meters", &observe } };
    HostOperationTable table;
    ASSERT_TRUE (makeHostOperationTable ({ first, second }, table).wasOk());
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        const auto name = hostOperationNames[i];
        // Names without an entry must hold a null pointer, which the dispatcher answers as an
        // unsupported operation.
        const HostOperation expected = name == "export" || name == "meters" ? &observe : name == "bus-level" ? &answerSecond : nullptr;
        EXPECT_TRUE (table[i] == expected) << name;
    }
    EXPECT_EQ (hostOperationNames.front(), "bus-level");
    EXPECT_EQ (hostOperationNames.back(), "export");

    struct Case
    {
        std::vector<HostOperationEntry> entries;
        const char* message;
    };
    // Each case has a single fault, and the message quotes the offending name: one in the wrong
    // case, one outside the protocol, one served by two functions and one with a null function.
    const Case faults[] = {
        { { { "State", &observe } }, "\"State\" is no host operation." },
        { { { "individual-view", &observe } }, "\"individual-view\" is no host operation." },
        { { { "meters", &observe }, { "meters", &answerSecond } }, "\"meters\" is served twice." },
        { { { "export", nullptr } }, "\"export\" has no function." },
    };
    for (const auto& fault : faults)
        EXPECT_EQ (makeHostOperationTable ({ fault.entries }, table).getErrorMessage(), fault.message);

    // The request groups of this build make a table without a fault.
    EXPECT_TRUE (makeHostOperationTable ({ editOperations(), automationOperations(), meterOperations(), presetOperations() }, table)
                     .wasOk());
    // Ties the table the processor uses to these four groups: a group added to only one of the two
    // places would show up here if it serves a name.
    EXPECT_TRUE (table == hostOperationTable());
}

} // namespace
} // namespace orvik::testing
