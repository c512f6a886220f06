#pragma once

#include "tools/testkit/WaveWriter.h"

#include <string>

namespace testkit
{
// A fresh folder under the test temp directory, removed with everything in
// it when the object goes.
class TempFolder
{
public:
    explicit TempFolder (const std::string& prefix);
    ~TempFolder();

    TempFolder (const TempFolder&) = delete;
    TempFolder& operator= (const TempFolder&) = delete;

    const std::string& path() const { return dir; }
    bool isValid() const { return ! dir.empty(); }

    // Writes the bytes as a file in the folder and returns its path.
    std::string write (const std::string& name, const Bytes& bytes) const;

private:
    std::string dir;
};
} // namespace testkit
