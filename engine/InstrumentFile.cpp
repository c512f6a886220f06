#include "engine/InstrumentFile.h"

#include "engine/Instrument.h"
#include "engine/SoundFile.h"

#include <cstring>
#include <vector>

namespace
{
bool readMagic (FILE* file)
{
    char magic[4] = {};
    return std::fread (magic, 1, 4, file) == 4 && std::memcmp (magic, "ZSE ", 4) == 0;
}

struct FileCloser
{
    FILE* file;
    ~FileCloser()
    {
        if (file != nullptr)
            std::fclose (file);
    }
};
} // namespace

std::string readFileString (FILE* file, int maxBytes)
{
    std::string result;
    if (file == nullptr || maxBytes <= 0)
        return result;

    // Bytes up to the NUL, at most maxBytes - 1 of them; a field without a
    // NUL within its size is cut there and the rest is left in the file.
    for (int i = 0; i < maxBytes - 1; ++i)
    {
        const int c = std::fgetc (file);
        if (c == EOF || c == 0)
            return result;
        result.push_back (static_cast<char> (c));
    }
    const int last = std::fgetc (file);
    (void) last;
    return result;
}

std::string fixSamplePath (const std::string& sampleName, const std::string& instrumentPath)
{
    std::string name = sampleName;
    if (name.empty() || (! instrumentPath.empty() && instrumentPath[0] == '.') || name[0] == '\\'
        || (name.size() > 1 && name[1] == ':'))
        return name;

    for (auto& c : name)
        if (c == '/')
            c = '\\';

    int ups = 0;
    std::size_t afterLast = 0;
    for (std::size_t pos = name.find ("..\\"); pos != std::string::npos; pos = name.find ("..\\", pos + 3))
    {
        ++ups;
        afterLast = pos + 3;
    }
    if (ups > 0)
        name = name.substr (afterLast);

    const auto slash = instrumentPath.rfind ('\\');
    std::string folder = slash == std::string::npos ? instrumentPath : instrumentPath.substr (0, slash);

    for (int i = 0; i < ups; ++i)
    {
        const auto up = folder.rfind ('\\');
        if (up == std::string::npos)
            break;
        folder = folder.substr (0, up);
    }

    return folder + "\\" + name;
}

int MInstrument::readFileHeader (const std::string& path, std::string& text, bool wantVendor)
{
    FileCloser closer { openFileUtf8 (path) };
    if (closer.file == nullptr || ! readMagic (closer.file))
        return 0;

    std::uint8_t versionAndFlag[5];
    if (std::fread (versionAndFlag, 1, sizeof (versionAndFlag), closer.file) != sizeof (versionAndFlag))
        versionAndFlag[0] = 0;

    const std::string name = readFileString (closer.file, maximumStringField);
    const std::string vendorText = readFileString (closer.file, maximumStringField);
    text = wantVendor ? vendorText : name;

    MInstrumentSettings block {};
    if (std::fread (&block, 1, sizeof (block), closer.file) != sizeof (block))
    {
        // What was read stays; the rest of the block is zero.
    }
    return block.colour;
}

namespace
{
template <typename T>
T readValue (FILE* file, T fallback)
{
    T value;
    return std::fread (&value, sizeof (T), 1, file) == 1 ? value : fallback;
}

std::int64_t filePosition (FILE* file)
{
    return static_cast<std::int64_t> (ftello (file));
}

std::int64_t fileSize (FILE* file)
{
    const auto here = ftello (file);
    fseeko (file, 0, SEEK_END);
    const auto size = ftello (file);
    fseeko (file, here, SEEK_SET);
    return static_cast<std::int64_t> (size);
}
} // namespace

bool MInstrument::loadFile (const std::string& path)
{
    FILE* file = openFileUtf8 (path);
    if (file == nullptr)
        return false;
    FileCloser closer { file };

    clear();
    resetControllers();

    std::uint8_t versionBytes[4];
    if (! readMagic (file) || std::fread (versionBytes, 1, 4, file) != 4)
        return false;
    std::int32_t version;
    std::memcpy (&version, versionBytes, 4);
    if (version < 200)
        return false;

    const bool embedded = readValue<std::uint8_t> (file, 1) != 0;
    const std::int64_t totalSize = fileSize (file);

    name = readFileString (file, maximumStringField);
    vendor = readFileString (file, maximumStringField);
    if (std::fread (&settings, 1, sizeof (settings), file) != sizeof (settings))
    {
        // A short file leaves the rest of the block as it was.
    }
    readFileString (file, maximumStringField);

    // Sizes and counts are checked against what the file can hold.
    const std::int32_t imageBytes = readValue<std::int32_t> (file, 0);
    if (imageBytes > 0 && imageBytes <= totalSize - filePosition (file))
    {
        image.reset (new std::uint8_t[static_cast<std::size_t> (imageBytes)]());
        imageSize = imageBytes;
        if (std::fread (image.get(), 1, static_cast<std::size_t> (imageBytes), file) != static_cast<std::size_t> (imageBytes))
        {
            // Cannot happen within the size checked above; the zeros stay.
        }
    }

    layout = readFileString (file, maximumLayoutText);

    const std::int32_t stringCount = readValue<std::int32_t> (file, 0);
    for (std::int32_t i = 0; i < stringCount && filePosition (file) < totalSize; ++i)
        readFileString (file, maximumStringField);

    applyFileSettings();
    createVoices();

    // Reading groups and zones arrives with the zone reader.
    (void) embedded;

    if (activeGroups.empty())
        activateGroup (getGroup (0));
    selectedGroup = getGroup (0);
    applySettings();
    return true;
}

void MInstrument::resetControllers() {}

void MInstrument::purgeUnusedSamples() {}
