#pragma once

namespace orvik::vt7
{

// The designed half-band prototypes of the oversampling cascade, as their
// even-index taps h[0], h[2], ..., h[taps - 1] (the centre tap is 0.5 and
// every other odd-index tap is 0). Written by tools/vt7-halfband.
extern const double halfbandPrototype119Taps[60];
extern const double halfbandPrototype79Taps[40];
extern const double halfbandPrototype51Taps[26];
extern const double halfbandPrototype39Taps[20];

} // namespace orvik::vt7
