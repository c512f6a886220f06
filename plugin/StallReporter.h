// The plug-in's side of the stall report (plugin/StallReport.h): answers a
// VST3 host's queryInterface for it on the processor component.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <memory>

class MInstrument;

class CStallReporter
{
public:
    // `instrumentPath` names the loaded instrument's file, where its
    // embedded samples are read from.
    CStallReporter (MInstrument& engine, std::function<juce::String()> instrumentPath);
    ~CStallReporter();

    CStallReporter (const CStallReporter&) = delete;
    CStallReporter& operator= (const CStallReporter&) = delete;

    // As VST3ClientExtensions::queryIAudioProcessor: the report for its
    // identifier, kNoInterface for any other.
    std::int32_t query (const Steinberg::TUID iid, void** obj);

private:
    class Report;
    std::unique_ptr<Report> report;
};
