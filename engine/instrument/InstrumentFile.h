#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Resolves a sample name stored in an instrument file against the
// instrument's own path (both with "\" separators).
std::string fixSamplePath (const std::string& sampleName, const std::string& instrumentPath);

// Reads one NUL-terminated string field of at most maxBytes bytes (NUL
// included). A long field is read in steps; a cancel check that answers true
// between two of them ends the read with the text read so far.
std::string readFileString (FILE* file, int maxBytes, const std::function<bool()>& cancelled = {});

// Moves past one string field exactly as readFileString reads it, keeping
// nothing. False when the cancel check ended it first.
bool skipFileString (FILE* file, int maxBytes, const std::function<bool()>& cancelled = {});

constexpr int maximumStringField = 1024;
constexpr int maximumLayoutText = 52428800;

// The memory one instrument load may hold in decoded samples, preloads,
// crossfade frames and zone maps; a file that needs more is refused. A
// quarter of the machine's memory, at least minimumLoadMemoryBudget.
constexpr std::uint64_t minimumLoadMemoryBudget = std::uint64_t (2) << 30;
std::uint64_t getLoadMemoryBudget();

// Replaces the budget for the loads that follow; 0 restores the default.
void setLoadMemoryBudget (std::uint64_t bytes);
