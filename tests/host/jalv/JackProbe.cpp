// orvik-jack-probe: a JACK client that plays a sine into another client's
// audio inputs, records that client's audio outputs and checks their level
// against an expected gain. Used to check a plug-in running in a host we did
// not write (jalv) on a private JACK server.
//
//   orvik-jack-probe --server NAME --client NAME --gain-db DB
//                    [--seconds S] [--timeout S] [--tolerance-db DB]
//
// Exit status: 0 level as expected, 1 level wrong or silent, 2 setup error.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int channels = 2;
constexpr double sineHz = 997.0;
// The peak is about -12 dBFS, so a plug-in gain of up to 12 dB still stays just below full scale.
constexpr float sineAmplitude = 0.25f;
// Let the graph and the plug-in settle after connecting before recording.
constexpr double settleSeconds = 0.25;

// Shared by main and JACK's audio thread. Main fills in the ports, the phase step and the
// recording buffers before it activates the client. From then on the callback alone touches phase
// and the samples, and the two atomics are the only traffic between the threads until the client
// is deactivated.
struct Probe
{
    jack_client_t* client = nullptr;
    jack_port_t* toPlugin[channels] {};
    jack_port_t* fromPlugin[channels] {};
    double phase = 0.0;
    double phaseStep = 0.0;
    std::vector<float> recorded[channels];
    std::atomic<bool> recording { false };
    // Frames stored per channel so far. Only the callback writes it, and it never exceeds the
    // buffer size.
    std::atomic<std::size_t> recordedFrames { 0 };
};

// Audio thread: writes the sine, copies inputs into the preallocated
// recording while recording is on.
int process (jack_nframes_t frames, void* arg)
{
    auto& probe = *static_cast<Probe*> (arg);
    float* out[channels];
    for (int c = 0; c < channels; ++c)
        out[c] = static_cast<float*> (jack_port_get_buffer (probe.toPlugin[c], frames));
    // The sine runs in every cycle, recording or not, so the plug-in already has a steady signal
    // when recording starts.
    for (jack_nframes_t i = 0; i < frames; ++i)
    {
        const auto value = sineAmplitude * (float) std::sin (probe.phase);
        // Wrapping the phase keeps it small, so the sine does not lose precision over a long run.
        probe.phase = std::fmod (probe.phase + probe.phaseStep, 2.0 * std::numbers::pi);
        for (int c = 0; c < channels; ++c)
            out[c][i] = value;
    }

    if (probe.recording.load (std::memory_order_acquire))
    {
        const auto start = probe.recordedFrames.load (std::memory_order_relaxed);
        const auto capacity = probe.recorded[0].size();
        // Trims the last block to the space left. With 48000 frames and blocks of 1024, 46 blocks
        // fill 47104 and the next one copies 896. After that n is 0 and further cycles store
        // nothing.
        const auto n = std::min<std::size_t> (frames, capacity - start);
        for (int c = 0; c < channels; ++c)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (probe.fromPlugin[c], frames));
            std::copy (in, in + n, probe.recorded[c].begin() + (std::ptrdiff_t) start);
        }
        // Stored after the copy and with release order, so when main sees the new count the
        // samples behind it are visible too.
        probe.recordedFrames.store (start + n, std::memory_order_release);
    }
    return 0;
}

std::string escapeRegex (const std::string& text)
{
    std::string escaped;
    for (const auto ch : text)
    {
        // JACK treats the port name pattern as a regular expression, so "Gain (1)" must become
        // "Gain \(1\)" to match literally.
        if (std::string ("\\^$.|?*+()[]{}").find (ch) != std::string::npos)
            escaped += '\\';
        escaped += ch;
    }
    return escaped;
}

std::vector<std::string> audioPorts (jack_client_t* client, const std::string& owner, unsigned long flags)
{
    std::vector<std::string> names;
    // The anchor and the colon tie the match to the full client name: "jalv" does not pick up the
    // ports of "jalv-2".
    const auto pattern = "^" + escapeRegex (owner) + ":";
    // JACK returns null when nothing matches, which gives an empty list here. Otherwise the names
    // are copied before the array, which belongs to the caller, is freed.
    if (const char** ports = jack_get_ports (client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags))
    {
        for (auto** p = ports; *p != nullptr; ++p)
            names.emplace_back (*p);
        jack_free (ports);
    }
    return names;
}

int setupError (const char* message)
{
    std::fprintf (stderr, "orvik-jack-probe: %s\n", message);
    return 2;
}

} // namespace

int main (int argc, char* argv[])
{
    std::string server, target;
    double gainDb = 0.0, seconds = 1.0, timeoutSeconds = 10.0, toleranceDb = 0.5;
    // Kept apart from the value because 0 dB is a valid expected gain and cannot also mean "not
    // given".
    bool haveGain = false;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--server")
            server = value;
        else if (key == "--client")
            target = value;
        else if (key == "--gain-db")
        {
            gainDb = std::atof (value);
            haveGain = true;
        }
        else if (key == "--seconds")
            seconds = std::atof (value);
        else if (key == "--timeout")
            timeoutSeconds = std::atof (value);
        else if (key == "--tolerance-db")
            toleranceDb = std::atof (value);
        else
            return setupError ("unknown option");
    }
    // atof gives 0 for text that is not a number, so an unreadable duration or timeout is refused
    // here as well.
    if (server.empty() || target.empty() || ! haveGain || seconds <= 0.0 || timeoutSeconds <= 0.0)
        return setupError ("usage: --server NAME --client NAME --gain-db DB [--seconds S] [--timeout S] [--tolerance-db DB]");

    using clock = std::chrono::steady_clock;
    // One deadline covers both the wait for the ports and the recording, so a host that starts
    // slowly leaves less time to record.
    const auto deadline = clock::now() + std::chrono::duration<double> (timeoutSeconds);

    Probe probe;
    jack_status_t status {};
    // The options stop JACK from launching a server of its own and from renaming this client if
    // the name is taken; both cases fail instead.
    probe.client = jack_client_open ("orvik-probe", (jack_options_t) (JackNoStartServer | JackServerName | JackUseExactName),
                                     &status, server.c_str());
    if (probe.client == nullptr)
        return setupError ("cannot connect to the JACK server");

    const auto rate = (double) jack_get_sample_rate (probe.client);
    // At 48 kHz the step is about 0.1305 radians per frame.
    probe.phaseStep = 2.0 * std::numbers::pi * sineHz / rate;
    const auto frames = (std::size_t) std::lround (seconds * rate);
    // Full size is allocated now so that the audio thread never has to allocate.
    for (auto& channel : probe.recorded)
        channel.assign (frames, 0.0f);

    for (int c = 0; c < channels; ++c)
    {
        const auto out = "to_plugin_" + std::to_string (c + 1);
        const auto in = "from_plugin_" + std::to_string (c + 1);
        // Directions are seen from this client: its output ports feed the plug-in, and its input
        // ports receive what comes back.
        probe.toPlugin[c] = jack_port_register (probe.client, out.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        probe.fromPlugin[c] = jack_port_register (probe.client, in.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (probe.toPlugin[c] == nullptr || probe.fromPlugin[c] == nullptr)
            return setupError ("cannot register ports");
    }
    // JACK accepts a process callback only while the client is inactive, so this comes before
    // activation. Connections, in contrast, need an active client and follow later.
    jack_set_process_callback (probe.client, process, &probe);
    if (jack_activate (probe.client) != 0)
        return setupError ("cannot activate the client");

    // The plug-in's host may still be starting.
    std::vector<std::string> pluginInputs, pluginOutputs;
    while (clock::now() < deadline)
    {
        pluginInputs = audioPorts (probe.client, target, JackPortIsInput);
        pluginOutputs = audioPorts (probe.client, target, JackPortIsOutput);
        if (! pluginInputs.empty() && ! pluginOutputs.empty())
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    if (pluginInputs.empty() || pluginOutputs.empty())
    {
        jack_client_close (probe.client);
        return setupError ("the plug-in's JACK ports did not appear in time");
    }

    // The first inputs are the main bus; a sidechain, if any, follows.
    const auto connected = std::min<std::size_t> ({ (std::size_t) channels, pluginInputs.size(), pluginOutputs.size() });
    // With a mono plug-in only the first channel is connected, and only connected channels are
    // measured below.
    for (std::size_t c = 0; c < connected; ++c)
    {
        // JACK takes the source port first and the destination second, so the two calls name this
        // client's port on opposite sides.
        if (jack_connect (probe.client, jack_port_name (probe.toPlugin[c]), pluginInputs[c].c_str()) != 0
            || jack_connect (probe.client, pluginOutputs[c].c_str(), jack_port_name (probe.fromPlugin[c])) != 0)
        {
            jack_client_close (probe.client);
            return setupError ("cannot connect to the plug-in's ports");
        }
        std::printf ("connected %s -> %s, %s -> %s\n", jack_port_name (probe.toPlugin[c]), pluginInputs[c].c_str(),
                     pluginOutputs[c].c_str(), jack_port_name (probe.fromPlugin[c]));
    }

    std::this_thread::sleep_for (std::chrono::duration<double> (settleSeconds));
    probe.recording.store (true, std::memory_order_release);
    while (clock::now() < deadline && probe.recordedFrames.load (std::memory_order_acquire) < frames)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    const auto got = probe.recordedFrames.load (std::memory_order_acquire);
    // Once the client is deactivated the callback no longer runs, so the samples can be read
    // without further synchronization.
    jack_deactivate (probe.client);
    jack_client_close (probe.client);
    if (got < frames)
        return setupError ("the recording did not complete in time");

    // Level of the sine as it left, against what came back per channel.
    const auto sentRms = sineAmplitude / std::sqrt (2.0);
    bool ok = true;
    for (std::size_t c = 0; c < connected; ++c)
    {
        double sum = 0.0;
        for (const auto sample : probe.recorded[c])
            sum += (double) sample * sample;
        const auto rms = std::sqrt (sum / (double) frames);
        // Silence has no logarithm, so it gets a finite level far below any realistic expectation.
        // As a normal example, an RMS of 0.0886 against the 0.1768 sent gives about -6 dB.
        const auto levelDb = rms > 0.0 ? 20.0 * std::log10 (rms / sentRms) : -1000.0;
        const auto pass = std::abs (levelDb - gainDb) <= toleranceDb;
        std::printf ("channel=%zu gain_db=%.2f expected_db=%.2f result=%s\n", c + 1, levelDb, gainDb, pass ? "pass" : "fail");
        // The loop continues after a failed channel, so the output lists the level of each
        // connected one.
        ok = ok && pass;
    }
    return ok ? 0 : 1;
}
