// libFuzzer target for the processor driven as a host drives it. Each input
// is a mutated instrument file loaded by path or through a state block, or a
// mutated state block restored onto a known instrument; then notes,
// controllers and parameter automation are played through a few blocks of
// varied sizes, and every output sample must be finite and bounded.
//
// The performance is read from the end of the input, the file from its start,
// so plain instrument files serve as seeds.
#include "plugin/Processor.h"
#include "tests/fuzz/ShortDemo.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int maxBlockSize = 512;
constexpr int blockSizes[] = { 1, 37, 64, 256, 512 };

// Far above anything a valid instrument can reach with the clip off: a
// sample beyond it is runaway gain or feedback.
constexpr float outputBound = 1.0e4f;

struct Harness
{
    std::unique_ptr<CZSP> processor;
    juce::File folder, inputFile, baseFile;
    juce::MemoryBlock baseState; // the state a host saved with the base instrument loaded
    juce::AudioBuffer<float> buffer;
};

Harness* harness = nullptr;

void destroyHarness()
{
    const auto folder = harness->folder;
    delete harness;
    harness = nullptr;
    folder.deleteRecursively();
}

// Runs the message loop (load completions arrive on it) until loads end.
void waitForLoads (CZSP& processor)
{
    const auto end = juce::Time::getMillisecondCounter() + 20000;
    do
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        if (! processor.isLoading())
            return;
        juce::Thread::sleep (1);
    } while (juce::Time::getMillisecondCounter() < end);

    std::fprintf (stderr, "a load did not end within 20 s\n");
    std::abort();
}

struct Event
{
    int offset;
    juce::MidiMessage message;
};

struct Block
{
    int size = 0;
    std::vector<Event> events;
    int parameter = -1; // automated before the block, -1 for none
    float value = 0.0f;
};

std::vector<Block> readPerformance (FuzzedDataProvider& input, int numParameters)
{
    std::vector<Block> blocks (input.ConsumeIntegralInRange<std::size_t> (1, 6));
    for (auto& block : blocks)
    {
        block.size = blockSizes[input.ConsumeIntegralInRange<std::size_t> (0, std::size (blockSizes) - 1)];
        if (numParameters > 0 && input.ConsumeBool())
        {
            block.parameter = input.ConsumeIntegralInRange (0, numParameters - 1);
            block.value = input.ConsumeProbability<float>();
        }
        const auto count = input.ConsumeIntegralInRange (0, 6);
        for (int i = 0; i < count; ++i)
        {
            const int offset = input.ConsumeIntegralInRange (0, block.size - 1);
            const int channel = input.ConsumeIntegralInRange (1, 16);
            const int a = input.ConsumeIntegralInRange (0, 127);
            const auto b = static_cast<juce::uint8> (input.ConsumeIntegralInRange (0, 127));
            switch (input.ConsumeIntegralInRange (0, 7))
            {
                case 0:
                case 1:
                case 2: block.events.push_back ({ offset, juce::MidiMessage::noteOn (channel, a, b) }); break;
                case 3: block.events.push_back ({ offset, juce::MidiMessage::noteOff (channel, a, b) }); break;
                case 4:
                case 5: block.events.push_back ({ offset, juce::MidiMessage::controllerEvent (channel, a, b) }); break;
                case 6: block.events.push_back ({ offset, juce::MidiMessage::pitchWheel (channel, a * 128 + b) }); break;
                default: block.events.push_back ({ offset, juce::MidiMessage::channelPressureChange (channel, a) }); break;
            }
        }
    }
    return blocks;
}

// "path NUL body": the block a host stores, naming `file`.
juce::MemoryBlock stateNaming (const juce::File& file, const void* body, std::size_t bodySize)
{
    juce::MemoryBlock block;
    const auto path = file.getFullPathName().toStdString();
    block.append (path.c_str(), path.size() + 1);
    block.append (body, bodySize);
    return block;
}

// Integers at the edges of their ranges, and the bits of NaN, infinities and
// huge or tiny floats.
constexpr std::uint32_t hostileWords[] = { 0x7fffffff, 0x80000000, 0xffffffff, 0x40000000, 0x00010000, 16, 128,
                                           0x7fc00000, 0x7f800000, 0xff800000, 0x7f7fffff, 0x00000001, 0xc61c4000 };

// The body of the saved base state with words overwritten, then cut or
// extended: hostile values in the fields a state carries.
juce::MemoryBlock mutatedBaseState (FuzzedDataProvider& input, const Harness& h)
{
    const auto* saved = static_cast<const char*> (h.baseState.getData());
    const auto pathEnd = static_cast<const char*> (std::memchr (saved, 0, h.baseState.getSize()));
    const auto bodyStart = static_cast<std::size_t> (pathEnd - saved) + 1;
    std::vector<unsigned char> body (saved + bodyStart, saved + h.baseState.getSize());

    const auto patches = input.ConsumeIntegralInRange (0, 24);
    for (int i = 0; i < patches && ! body.empty(); ++i)
    {
        const auto at = input.ConsumeIntegralInRange<std::size_t> (0, body.size() - 1) & ~std::size_t (3);
        const auto word = input.ConsumeBool() ? input.PickValueInArray (hostileWords) : input.ConsumeIntegral<std::uint32_t>();
        for (std::size_t k = 0; k < 4 && at + k < body.size(); ++k)
            body[at + k] = static_cast<unsigned char> (word >> (8 * k));
    }
    if (input.ConsumeBool())
        body.resize (input.ConsumeIntegralInRange<std::size_t> (0, body.size() + 64));
    return stateNaming (h.baseFile, body.data(), body.size());
}

void checkOutput (const juce::AudioBuffer<float>& buffer, int numSamples, int mode, int blockIndex)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* samples = buffer.getReadPointer (ch);
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (samples[i]) || std::abs (samples[i]) > outputBound)
            {
                std::fprintf (stderr, "output %g at channel %d, sample %d of block %d (mode %d)\n",
                              static_cast<double> (samples[i]), ch, i, blockIndex, mode);
                std::abort();
            }
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // A home of its own: the processor reads and writes its settings there.
    char pattern[] = "/tmp/zsp-fuzz-processor-XXXXXX";
    if (mkdtemp (pattern) == nullptr)
        std::abort();
    setenv ("HOME", pattern, 1);
    setenv ("XDG_CONFIG_HOME", (std::string (pattern) + "/.config").c_str(), 1);

    // Headless, as on a render server: a missing sample opens no chooser
    // that nobody would answer.
    unsetenv ("DISPLAY");
    unsetenv ("WAYLAND_DISPLAY");

    juce::MessageManager::getInstance();
    harness = new Harness;
    auto& h = *harness;
    h.folder = juce::File (pattern);
    h.inputFile = h.folder.getChildFile ("input.zse");
    h.baseFile = h.folder.getChildFile ("base.zse");
    if (! testkit::writeBytes (h.baseFile.getFullPathName().toStdString(), fuzzseeds::shortDemo (true).bytes()))
        std::abort();

    h.processor.reset (static_cast<CZSP*> (createPluginFilter()));
    h.processor->prepareToPlay (sampleRate, maxBlockSize);
    h.buffer.setSize (h.processor->getTotalNumOutputChannels(), maxBlockSize);

    h.processor->loadInstrumentFile (h.baseFile.getFullPathName());
    waitForLoads (*h.processor);
    h.processor->getStateInformation (h.baseState);
    if (h.baseState.getSize() == 0 || std::memchr (h.baseState.getData(), 0, h.baseState.getSize()) == nullptr)
        std::abort();

    // The instance ends before the process's static objects do, as in a host.
    std::atexit (destroyHarness);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& h = *harness;
    auto& processor = *h.processor;
    FuzzedDataProvider input (data, size);

    const int mode = input.ConsumeIntegralInRange (0, 2);
    const auto blocks = readPerformance (input, processor.getParameters().size());

    if (mode == 2)
    {
        const auto state = mutatedBaseState (input, h);
        processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    }
    else
    {
        const auto file = input.ConsumeRemainingBytes<char>();
        if (! h.inputFile.replaceWithData (file.data(), file.size()))
            std::abort();
        if (mode == 0)
        {
            processor.loadInstrumentFile (h.inputFile.getFullPathName());
        }
        else
        {
            // The saved settings of another instrument, restored with this file.
            const auto* saved = static_cast<const char*> (h.baseState.getData());
            const auto bodyStart = std::strlen (saved) + 1;
            const auto state = stateNaming (h.inputFile, saved + bodyStart, h.baseState.getSize() - bodyStart);
            processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        }
    }
    waitForLoads (processor);

    int blockIndex = 0;
    for (const auto& block : blocks)
    {
        if (block.parameter >= 0)
        {
            auto* parameter = processor.getParameters()[block.parameter];
            parameter->setValue (block.value);
            parameter->sendValueChangedMessageToListeners (block.value);
        }
        juce::MidiBuffer midi;
        for (const auto& event : block.events)
            midi.addEvent (event.message, event.offset);

        h.buffer.setSize (h.buffer.getNumChannels(), block.size, false, false, true);
        h.processor->processBlock (h.buffer, midi);
        checkOutput (h.buffer, block.size, mode, blockIndex++);
    }

    // Silence before the next input, as a host stopping its transport.
    juce::MidiBuffer allOff;
    for (int channel = 1; channel <= 16; ++channel)
        allOff.addEvent (juce::MidiMessage::allSoundOff (channel), 0);
    h.buffer.setSize (h.buffer.getNumChannels(), maxBlockSize, false, false, true);
    processor.processBlock (h.buffer, allOff);
    checkOutput (h.buffer, maxBlockSize, mode, blockIndex);
    processor.reset();
    return 0;
}
