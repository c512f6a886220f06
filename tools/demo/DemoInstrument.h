// The demo instrument installed beside the plug-ins, so that a new user hears
// something at once. Every sound is synthesized here; nothing is recorded.
#pragma once

#include "tools/testkit/InstrumentWriter.h"

#include <string>

namespace demo
{

// File and folder names inside the output folder.
extern const char* const embeddedFileName;   // samples inside the instrument file
extern const char* const externalFileName;   // samples as WAVE files beside it
extern const char* const sampleFolderName;   // the WAVE files' folder

// The whole instrument: drums with round-robin alternates, two velocity
// layers of keys, a looped stereo pad, a background image and a layout text.
// With `embedded` the samples go into the file, otherwise they are named
// relative to it in the sample folder.
testkit::InstrumentWriter makeInstrument (bool embedded);

// The background image and the layout text on their own.
testkit::Bytes backgroundImage();
std::string layoutText();

// Writes both instrument files and the sample folder into `folder` (a native
// path, created when missing). False when a file cannot be written.
bool writeDemo (const std::string& folder);

} // namespace demo
