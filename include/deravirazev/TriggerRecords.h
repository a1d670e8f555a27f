#pragma once
// The records a simulated readout hands back, one per trigger.

#include <vector>

namespace deravirazev {

struct FlashCamTrigger {
    static constexpr double SECONDS_PER_TICK = 4e-9;

    int channel;
    unsigned int trigger_time_s;           // whole seconds of the readout start
    unsigned int trigger_time_ticks;       // rest of the readout start, in SECONDS_PER_TICK
    float baseline;                        // LSB
    float intsum;                          // sum of (sample - baseline), LSB
    std::vector<unsigned short> waveform;  // ADC samples, LSB
};

struct MultiPMTTrigger {
    double time;  // start of the time over threshold, s
    int channel;
    double time_over_threshold;  // s
    unsigned short adc_sample;   // LSB
};

}  // namespace deravirazev

// The namespace the records were first declared in, for code written against it.
namespace chargereco {
using deravirazev::FlashCamTrigger;
using deravirazev::MultiPMTTrigger;
}  // namespace chargereco
