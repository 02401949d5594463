/*
 * Finds the pitch of the decimated input and queues it as time-stamped estimates. When a hop is
 * due and the ring is full, push calls analyse, which picks the louder channel; a frame method
 * then computes the difference function, searches it for a lag and refines that to a frequency.
 * Voiced or not, the result goes through queueEstimate, which in STUDIO also corrects entries
 * still waiting, and leaves through takeDue. Times are in the caller's undecimated sample clock,
 * so a reset has to accompany a restart of that clock.
 */
#include "Core/CTune/TuneAnalysis.h"

#include <algorithm>
#include <cmath>

#include "engine/util/TargetClones.h"

namespace orvik::tune
{

namespace
{

// An RMS of 0.0001, or -80 dB relative to 1.0.
constexpr double silenceMeanSquare = 1e-8;

inline void loadQuad (const double* from, dsp::DoubleQuad& q) noexcept
{
    // Copying bytes lets the four values start at any double, as an arbitrary lag offset requires;
    // a cast would demand the vector's alignment.
    __builtin_memcpy (&q, from, sizeof q);
}

inline void storeQuad (const dsp::DoubleQuad& q, double* to) noexcept
{
    __builtin_memcpy (to, &q, sizeof q);
}

// Sixteen lags from firstLag: four sums per sample that do not wait on
// each other, held in registers.
[[gnu::always_inline]] inline void differenceSixteen (const double* v, int terms, int firstLag, double* d) noexcept
{
    // Lane j of s0 belongs to lag firstLag + j, and s1 to s3 continue four lags further each.
    // Vectorising runs across lags, so no lag's own sum is reordered.
    dsp::DoubleQuad s0 {}, s1 {}, s2 {}, s3 {};
    const double* shifted = v + firstLag;
    for (int i = 0; i < terms; ++i)
    {
        const double x = v[i];
        dsp::DoubleQuad y0, y1, y2, y3;
        loadQuad (shifted + i, y0);
        loadQuad (shifted + i + 4, y1);
        loadQuad (shifted + i + 8, y2);
        loadQuad (shifted + i + 12, y3);
        const dsp::DoubleQuad e0 = x - y0, e1 = x - y1, e2 = x - y2, e3 = x - y3;
        s0 += e0 * e0;
        s1 += e1 * e1;
        s2 += e2 * e2;
        s3 += e3 * e3;
    }
    storeQuad (s0, d + firstLag);
    storeQuad (s1, d + firstLag + 4);
    storeQuad (s2, d + firstLag + 8);
    storeQuad (s3, d + firstLag + 12);
}

[[gnu::always_inline]] inline void differenceFour (const double* v, int terms, int firstLag, double* d) noexcept
{
    dsp::DoubleQuad s0 {};
    const double* shifted = v + firstLag;
    for (int i = 0; i < terms; ++i)
    {
        dsp::DoubleQuad y0;
        loadQuad (shifted + i, y0);
        const dsp::DoubleQuad e0 = v[i] - y0;
        s0 += e0 * e0;
    }
    storeQuad (s0, d + firstLag);
}

} // namespace

ORVIK_CLONE_FOR_AVX2
void differenceFunction (const double* v, int terms, int maxLag, double* d) noexcept
{
    // With maxLag 185 the blocks of sixteen start at 1, 17 and so on to 161, then fours start at
    // 177, 181 and 185. The last writes up to d[188], which is what the padding is for.
    int lag = 1;
    for (; lag + 15 <= maxLag; lag += 16)
        differenceSixteen (v, terms, lag, d);
    for (; lag <= maxLag; lag += 4)
        differenceFour (v, terms, lag, d);
}

void Analysis::prepare (double fs) noexcept
{
    sampleRate = fs;
    // 48000 Hz gives a factor of 4 and a rate of 12000; 44100 Hz also gives 4, but a rate of
    // 11025. The lag limits follow the actual rate: at 12000 they are 10 and 185.
    decimationFactor = std::max (1, (int) std::lround (fs / 12000.0));
    rate = fs / decimationFactor;
    minLag = (int) std::floor (rate / 1200.0);
    if (minLag < 3)
        minLag = 2;
    // The limit keeps 256 terms plus the longest lag, 510 samples, inside the ring of 512.
    maxLag = std::min ((int) std::ceil (rate / 65.0), maxLagLimit);
    guard = (int) std::lround (0.003 * fs);

    // Fourth-order Butterworth at 0.35 of the analysis rate.
    const double w = 2.0 * M_PI * 0.35 * rate / fs;
    // Twice the Q of each section, 0.5412 and 1.3066, because alpha is sin (w) / (2 Q).
    const double k[2] = { 1.082392200292394, 2.613125929752754 };
    for (int s = 0; s < 2; ++s)
    {
        const double alpha = std::sin (w) / k[s];
        const double cosW = std::cos (w);
        // Each section has unity gain at DC, so the silence threshold applies to the input's own
        // level.
        b0[s] = b2[s] = (1.0 - cosW) / (2.0 * (1.0 + alpha));
        b1[s] = (1.0 - cosW) / (1.0 + alpha);
        a1[s] = -2.0 * cosW / (1.0 + alpha);
        a2[s] = (1.0 - alpha) / (1.0 + alpha);
    }
    reset();
}

// Keeps the values derived by prepare. With fill at 0 no frame is analysed until 512 decimated
// samples have arrived, 2048 input samples at 48 kHz. INT64_MAX stands for an empty queue, so
// takeDue's single comparison fails.
void Analysis::reset() noexcept
{
    for (int s = 0; s < 2; ++s)
        s1[s] = s2[s] = dsp::DoublePair {};
    std::fill (&ring[0][0], &ring[0][0] + 2 * analysisRingSize, 0.0);
    std::fill (std::begin (frame), std::end (frame), 0.0);
    std::fill (std::begin (difference), std::end (difference), 0.0);
    std::fill (std::begin (normalised), std::end (normalised), 0.0);
    index = fill = decimationCounter = hop = 0;
    queueRead = queueCount = 0;
    earliestTime = INT64_MAX;
    previousVoiced = false;
    settled = true;
    candidatePending = false;
    onset = candidateStart = 0;
    accepted = candidate = {};
    candidateCount = 0;
    previousLag = 0;
    historyCount = historyPosition = 0;
}

void Analysis::analyse (std::int64_t now, int channels, const AnalysisContext& context) noexcept
{
    // From the oldest sample, which the index points at.
    double energy[2] {};
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < analysisRingSize; ++i)
        {
            const double x = ring[ch][(index + i) & (analysisRingSize - 1)];
            energy[ch] += x * x;
        }
    // A tie stays with the first channel. The choice is made afresh for each frame.
    const int channel = channels == 2 && energy[1] > energy[0] ? 1 : 0;

    if (energy[channel] / analysisRingSize < silenceMeanSquare)
    {
        // Frames on either side of a silence must not be joined into one pitch slope.
        historyCount = historyPosition = 0;
        queueEstimate ({ now - 256 * decimationFactor, false, 0.0, 0.0, 0.0 }, now, context);
        return;
    }
    if (context.mode == studio)
        analyseFrame (now, channel, context);
    else
        analyseFrameFast (now, channel, context);
}

// Divides each difference by the mean of those up to its lag: differences 4, 4, 1 give 1 * 3 / 9 =
// 0.33 at lag 3. Taking the first dip below the threshold, not the deepest, avoids multiples of
// the period. The result is at most maxLag - 1, so both neighbours exist for refinedFrequency.
int Analysis::searchLag (double threshold) noexcept
{
    normalised[0] = 1.0;
    double sum = 0.0;
    for (int tau = 1; tau <= maxLag; ++tau)
    {
        sum += difference[tau];
        normalised[tau] = sum > 1e-30 ? difference[tau] * tau / sum : 1.0;
    }
    for (int tau = minLag; tau <= maxLag - 1; ++tau)
        if (normalised[tau] < threshold)
        {
            while (tau + 1 < maxLag && normalised[tau] > normalised[tau + 1])
                ++tau;
            // A descent that runs into the last lag has not found the dip:
            // the period lies beyond the range (a 60 Hz tone would read as
            // 65.5 Hz), so there is no pitch.
            if (normalised[tau] > normalised[tau + 1])
                return -1;
            return tau;
        }
    return -1;
}

double Analysis::refinedFrequency (int tau) const noexcept
{
    const double p0 = normalised[tau - 1], p1 = normalised[tau], p2 = normalised[tau + 1];
    const double den = p0 - 2.0 * p1 + p2;
    const double shift = std::fabs (den) <= 1e-15 ? 0.0 : std::clamp ((p0 - p2) * 0.5 / den, -0.5, 0.5);
    return rate / (tau + shift);
}

void Analysis::analyseFrame (std::int64_t now, int channel, const AnalysisContext& context) noexcept
{
    for (int i = 0; i < analysisRingSize; ++i)
        frame[i] = ring[channel][(index + i) & (analysisRingSize - 1)];
    // The terms and their lagged partners span 256 + tau samples from the oldest, so their centre
    // lies 384 - tau / 2 before the newest. For lag 60 at 48 kHz the estimate is dated 354 * 4 +
    // 144 = 1560 samples back.
    differenceFunction (frame, 256, maxLag, difference);

    const int tau = searchLag (0.12);
    const double f = tau > 0 ? refinedFrequency (tau) : 0.0;
    // Refinement can leave the range although the lag was inside it: lag 10 shifted by -0.3 reads
    // as 1237 Hz.
    if (tau < 0 || ! std::isfinite (f) || f > 1200.0 || f < 65.0)
    {
        queueEstimate ({ now - 256 * decimationFactor, false, 0.0, 0.0, 0.0 }, now, context);
        return;
    }
    // The centre of the window the lag was measured over, and the analysis
    // filter's delay.
    const PitchEstimate e { now - (std::int64_t) decimationFactor * (384 - tau / 2) - guard, true, f,
                            12.0 * std::log2 (f / 440.0) + 69.0, std::clamp (1.0 - normalised[tau], 0.0, 1.0) };
    queueEstimate (e, now, context);
}

void Analysis::analyseFrameFast (std::int64_t now, int channel, const AnalysisContext& context) noexcept
{
    // Two periods of the last pitch and a margin: lag 60 gives 128 terms, lag 12 is raised to 48.
    // Without a previous lag, a maxLag of 185 asks for 370 but gets 326, so that the window plus
    // the longest lag fits the 511 samples copied.
    int window = previousLag > 0 ? 2 * previousLag + 8 : 2 * maxLag;
    window = std::min (std::max (window, 48), analysisRingSize - 1 - maxLag);

    // Newest first, so the lags read upwards in memory.
    for (int j = 0; j < analysisRingSize - 1; ++j)
        frame[j] = ring[channel][(index - 1 - j) & (analysisRingSize - 1)];
    differenceFunction (frame, window, maxLag, difference);

    const int tau = searchLag (0.15);
    const double f = tau > 0 ? refinedFrequency (tau) : 0.0;
    if (tau < 0 || ! std::isfinite (f) || f > 1200.0 || f < 65.0)
    {
        // The next frame falls back to the wide window, as the old period no longer predicts the
        // new one.
        previousLag = 0;
        historyCount = historyPosition = 0;
        queueEstimate ({ now, false, 0.0, 0.0, 0.0 }, now, context);
        return;
    }

    previousLag = tau;
    // Half the measured span plus the filter delay: window 128 and lag 60 give 94 * 4 + 144 = 520
    // samples at 48 kHz.
    const std::int64_t age = guard + (std::int64_t) ((window + tau) / 2) * decimationFactor;
    double midi = 12.0 * std::log2 (f / 440.0) + 69.0;
    // The entry two frames back sits where the next write goes.
    const double twoFramesBack = history[(historyPosition + 1) % 3];
    history[historyPosition] = midi;
    historyPosition = (historyPosition + 1) % 3;
    historyCount = std::min (historyCount + 1, 3);

    // Carries the pitch forward over 70% of its age. At 48 kHz a rise of 0.1 semitones over two
    // hops is 18.75 per second, adding 0.14 at an age of 520. The history was written beforehand,
    // so a prediction does not feed the next slope.
    if (context.mode == zeroMs && historyCount >= 3)
    {
        const double delta = midi - twoFramesBack;
        if (std::fabs (delta) < 0.3)
        {
            const double slope = delta / (64.0 * decimationFactor / context.sampleRate); // semitones per second
            if (std::fabs (slope) < 30.0)
                midi += (double) age * 0.7 * slope / context.sampleRate;
        }
    }
    // Capping the age at the latency dates the estimate no earlier than the audio now leaving the
    // delay. The frequency is recomputed because midi may have been extrapolated.
    const PitchEstimate e { now - std::min (age, (std::int64_t) context.latency), true, 440.0 * std::exp2 ((midi - 69.0) / 12.0),
                            midi, std::clamp (1.0 - normalised[tau], 0.0, 1.0) };
    queueEstimate (e, now, context);
}

// Needs a scan because the queue is in order of arrival, while a time depends on the measured lag.
void Analysis::findEarliest() noexcept
{
    earliestTime = INT64_MAX;
    for (int k = 0; k < queueCount; ++k)
        earliestTime = std::min (earliestTime, queued (k).time);
}

void Analysis::append (const PitchEstimate& e) noexcept
{
    const bool full = queueCount == estimateQueueSize;
    // A full queue gives up its oldest entry. That entry may have held the least time, hence the
    // rescan below.
    if (full)
    {
        queueRead = (queueRead + 1) & (estimateQueueSize - 1);
        --queueCount;
    }
    queue[(std::size_t) ((queueRead + queueCount) & (estimateQueueSize - 1))] = e;
    ++queueCount;
    if (full)
        findEarliest();
    else
        earliestTime = std::min (earliestTime, e.time);
}

// Must not be called on an empty queue; takeDue's comparison ensures that. It removes the front
// entry even if a later one has the least time: with times 900 and 880 and a limit of 890, both
// leave, 900 first.
bool Analysis::takeOldest (PitchEstimate& out) noexcept
{
    out = queue[(std::size_t) queueRead];
    queueRead = (queueRead + 1) & (estimateQueueSize - 1);
    --queueCount;
    findEarliest();
    return true;
}

void Analysis::queueEstimate (PitchEstimate e, std::int64_t now, const AnalysisContext& context) noexcept
{
    const auto takeValues = [] (PitchEstimate& to, const PitchEstimate& from) {
        to.frequency = from.frequency;
        to.midi = from.midi;
        to.confidence = from.confidence;
    };
    // Changes pitch values but not times, so the entries still fall due with their own audio.
    // Those already taken are out of reach.
    const auto rewriteFrom = [&] (std::int64_t start, const PitchEstimate& from) {
        for (int k = 0; k < queueCount; ++k)
            if (auto& q = queue[(std::size_t) ((queueRead + k) & (estimateQueueSize - 1))]; q.voiced && q.time >= start)
                takeValues (q, from);
    };

    if (e.voiced && context.mode == studio)
    {
        bool checkSettle = ! settled;
        if (! previousVoiced)
        {
            // Dates the voice to the start of the window, 1904 samples back at 48 kHz, since it
            // may have begun anywhere inside.
            onset = std::min (e.time, now - 512 * (std::int64_t) decimationFactor + guard);
            e.time = onset;
            // The unvoiced tail the voice now covers goes.
            while (queueCount > 0)
            {
                const auto& newest = queued (queueCount - 1);
                if (newest.voiced || newest.time < onset)
                    break;
                // Left in place, these entries would declare the voice unvoiced after its onset.
                // At 48 kHz those dated 1280, 1536 and 1792 samples back go, and one at 2048
                // stays.
                --queueCount;
            }
            findEarliest();
            settled = false;
            checkSettle = true;
        }

        if (checkSettle)
        {
            // Waits until a whole window lies past the onset, one more hop at 48 kHz, then
            // replaces the estimates made across the attack.
            if (now - onset >= 512 * (std::int64_t) decimationFactor)
            {
                settled = true;
                rewriteFrom (onset, e);
                accepted = e;
                candidatePending = false;
            }
        }
        else if (! candidatePending)
        {
            const auto& s = *context.settings;
            // A jump is held back: the estimate is queued with the accepted pitch until later
            // frames confirm it. The scale-note test catches small moves that cross into another
            // note.
            if (std::fabs (e.midi - accepted.midi) > 0.25 || chooseScaleNote (s, e.midi) != chooseScaleNote (s, accepted.midi))
            {
                candidate = e;
                candidateCount = 0;
                candidateStart = e.time;
                candidatePending = true;
                takeValues (e, accepted);
            }
            else
            {
                accepted = e;
            }
        }
        else
        {
            const bool first = candidateCount == 0;
            ++candidateCount;
            if (first)
            {
                candidate = e;
                takeValues (e, accepted);
            }
            else
            {
                // Compares with the frame just before, not with the first of the change. After
                // 60.0, the readings 62.1, 62.0, 62.03 confirm on the third, and queued entries
                // from the first onwards become 62.03. A pitch that keeps moving is accepted at a
                // count of 8.
                const bool confirmed = candidateCount >= 8 || std::fabs (e.midi - candidate.midi) < 0.06;
                candidate = e;
                if (confirmed)
                {
                    candidatePending = false;
                    accepted = e;
                    rewriteFrom (candidateStart, e);
                }
                else
                {
                    takeValues (e, accepted);
                }
            }
        }
    }
    else if (! e.voiced)
    {
        candidatePending = false;
    }

    previousVoiced = e.voiced;
    append (e);
}

} // namespace orvik::tune
