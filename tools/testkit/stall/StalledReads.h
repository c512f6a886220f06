// Makes the reads of one file wait, as a disk that stops answering does, in
// the test program and in every plug-in library it loads: the program's own
// fread replaces the C library's for all of them (Linux only). A program
// takes it through zsp_use_stalled_reads() in CMake, which links the object
// and exports the program's symbols so that a loaded library binds to them.
#pragma once

#include <string>

namespace testkit::stalledreads
{
// Whether reads in this program go through the stall at all.
bool available();

// From now on, every fread from a stream open on this file (matched by device
// and inode, so any spelling and any later open of it count) waits until
// release(). False when the file cannot be looked at or the stall is not
// available. A stall that is never released lasts for the process's life.
bool block (const std::string& nativePath);

// Lets every waiting read go on and stops stalling.
void release();

// Reads waiting now, and reads that have begun to wait since the last block().
int waitingReads();
int stalledReads();

// Waits until at least count reads have begun to wait since the last block();
// false when the time ran out first.
bool waitForStalledReads (int count, int milliseconds);
} // namespace testkit::stalledreads
