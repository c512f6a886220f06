#pragma once

#include <cstdio>
#include <string>

// Resolves a sample name stored in an instrument file against the
// instrument's own path (both with "\" separators).
std::string fixSamplePath (const std::string& sampleName, const std::string& instrumentPath);

// Reads one NUL-terminated string field of at most maxBytes bytes (NUL included).
std::string readFileString (FILE* file, int maxBytes);

constexpr int maximumStringField = 1024;
constexpr int maximumLayoutText = 52428800;
