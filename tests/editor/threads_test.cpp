// The editor on the message thread while the host renders on its own thread,
// automates parameters and switches programs and states: the panel's
// writes, refreshes, note traffic and rebuilds meet the loader and the render.
// Run under ThreadSanitizer this is the editor's data-race check.
#include "tests/BackgroundLoop.h"
#include "tests/editor/BrowserFixtures.h"

#include "editor/Controls.h"
#include "editor/PlayerGUI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace browsertest;

TEST (EditorThreads, PanelKeepsWorkingWhileLoadsRestoresAndRendersRun)
{
    DemoProcessor demo;
    CZSP& processor = *demo.processor;
    ASSERT_EQ (processor.getNumPrograms(), 2);
    processor.setRateAndBufferSizeDetails (48000.0, 256);
    processor.prepareToPlay (48000.0, 256);
    juce::MemoryBlock state;
    processor.getStateInformation (state);

    OpenEditor open (processor);
    CZSPGUI& editor = open.editor();

    std::atomic<bool> finite { true };
    // The host's thread: notes, controllers, bends and automation of
    // instrument and group parameters, every block.
    auto& parameters = processor.getParameters();
    juce::AudioBuffer<float> buffer (32, 256);
    BackgroundLoop audio ([&] (int n) {
        buffer.clear();
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 36 + n % 36, (juce::uint8) (40 + n % 80)), 0);
        midi.addEvent (juce::MidiMessage::noteOff (1, 36 + (n + 30) % 36), 17);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, n % 128), 33);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 74, (n * 5) % 128), 65);
        midi.addEvent (juce::MidiMessage::pitchWheel (1, (n * 977) % 16384), 129);
        parameters[n % parameters.size()]->setValue (static_cast<float> ((n * 37) % 101) / 100.0f);
        processor.processBlock (buffer, midi);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            if (! std::isfinite (buffer.getMagnitude (c, 0, buffer.getNumSamples())))
                finite = false;
    });

    // The user's thread: knobs, keys, refreshes; and the host's program and
    // state changes, which load on the loader thread.
    int programRequests = 0, restores = 0, expectedProgram = 0;
    const auto end = juce::Time::getMillisecondCounter() + 3000;
    for (int round = 0; juce::Time::getMillisecondCounter() < end || round < 60; ++round)
    {
        if (round % 20 == 5)
        {
            expectedProgram = ++programRequests % 2;
            processor.setCurrentProgram (expectedProgram);
        }
        else if (round % 20 == 15)
        {
            processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
            ++restores;
            expectedProgram = 0; // the state names the first instrument
        }
        CPlayerGUI* player = editor.getPlayer();
        ASSERT_NE (player, nullptr);
        for (int k = 0; k < player->knobs.size(); ++k)
            player->knobs[k]->setValue (static_cast<double> ((round * 13 + k * 29) % 100) / 99.0, juce::sendNotificationSync);
        const int note = 60 + round % 12;
        player->keyboardState.noteOn (1, note, 0.7f);
        editortest::pumpMessages (5);
        player = editor.getPlayer();
        ASSERT_NE (player, nullptr);
        player->keyboardState.noteOff (1, note, 0.0f);
        if (auto* controls = editor.getControls())
            controls->refreshControls();
        editortest::pumpMessages (5);
    }

    audio.stop();
    ASSERT_TRUE (waitForLoads (processor));
    editortest::pumpMessages (100);

    EXPECT_TRUE (finite.load());
    EXPECT_GT (audio.getRounds(), 60);
    EXPECT_GE (programRequests, 3);
    EXPECT_GE (restores, 3);
    // The last request is in force and shown, and the panel holds no note.
    EXPECT_EQ (processor.getCurrentProgram(), expectedProgram);
    ASSERT_NE (editor.getControls(), nullptr);
    EXPECT_EQ (editor.getControls()->getNumHeldNotes(), 0);
    ASSERT_GT (editor.getPlayer()->labels.size(), 0);
    EXPECT_EQ (editor.getPlayer()->labels[0]->getText(), processor.getProgramName (processor.getCurrentProgram()));
    EXPECT_FALSE (editor.getControls()->isRefreshPending());
}
