// Small helpers shared by the benchmarks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace bench
{

// The process's peak resident memory so far, in KiB; -1 when unknown.
inline long peakResidentKiB()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmHWM:", 0) == 0)
            return std::strtol (line.c_str() + 6, nullptr, 10);
    return -1;
}

// A new, empty folder in the temporary directory, removed with everything in
// it when the object goes. `path` is empty when the folder could not be made.
class TemporaryFolder
{
public:
    explicit TemporaryFolder (const char* prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string (prefix) + "-XXXXXX")).string();
        if (mkdtemp (pattern.data()) != nullptr)
            path = pattern;
    }

    ~TemporaryFolder()
    {
        if (path.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all (path, ignored);
    }

    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    std::string path;
};

// Output buffers for a render call: the plug-in's 16 stereo pairs.
struct OutputChannels
{
    static constexpr int count = 32;

    explicit OutputChannels (int frames)
        : buffers (count, std::vector<float> (static_cast<std::size_t> (frames)))
    {
        for (auto& b : buffers)
            pointers.push_back (b.data());
    }

    float* const* data() const { return pointers.data(); }

    std::vector<std::vector<float>> buffers;
    std::vector<float*> pointers;
};

} // namespace bench
