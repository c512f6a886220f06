#include "engine/instrument/InstrumentFile.h"

#include "platform/Platform.h"
#include "platform/ThreadWatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

namespace
{
std::atomic<std::uint64_t> loadMemoryBudget { 0 };
} // namespace

std::uint64_t getLoadMemoryBudget()
{
    if (const auto set = loadMemoryBudget.load (std::memory_order_relaxed); set != 0)
        return set;

    // A host runs other instruments and plug-ins beside this one.
    return std::max (minimumLoadMemoryBudget, platform::physicalMemoryBytes() / 4);
}

void setLoadMemoryBudget (std::uint64_t bytes)
{
    loadMemoryBudget.store (bytes, std::memory_order_relaxed);
}

std::string readFileString (FILE* file, int maxBytes, const std::function<bool()>& cancelled)
{
    std::string result;
    if (file == nullptr || maxBytes <= 0)
        return result;

    // Read in blocks and give back what follows the NUL, rather than one call
    // per byte: the layout text may be megabytes long. Names end in the first
    // small block. A longer field goes on straight into the result, which
    // first gets room for all the file still holds (up to the field size):
    // room the text does not reach is never touched, while growing the
    // string step by step would copy it again and again.
    const auto limit = static_cast<std::size_t> (maxBytes);
    char first[4096];
    std::size_t wanted = std::min (sizeof (first), limit);
    std::size_t got = platform::readFile (first, 1, wanted, file);
    const void* nul = std::memchr (first, 0, got);
    if (nul != nullptr || got < wanted || got == limit)
    {
        const auto used = nul != nullptr ? static_cast<std::size_t> (static_cast<const char*> (nul) - first) : got;
        if (used + 1 < got)
            fseeko (file, -static_cast<off_t> (got - used - 1), SEEK_CUR);
        // No NUL within the field: it holds maxBytes - 1 characters, and its
        // last byte is read past. The end of the file ends the string.
        result.assign (first, nul == nullptr && got == limit ? limit - 1 : used);
        return result;
    }

    struct stat info;
    const off_t here = ftello (file);
    if (fstat (fileno (file), &info) == 0 && here >= 0 && info.st_size > here)
        result.reserve (std::min<std::size_t> (limit, got + static_cast<std::size_t> (info.st_size - here)));
    result.assign (first, got);

    std::size_t have = got;
    for (;;)
    {
        if (cancelled && cancelled())
        {
            result.resize (have);
            break;
        }
        wanted = std::min<std::size_t> (65536, limit - have);
        result.resize (have + wanted);
        got = platform::readFile (&result[have], 1, wanted, file);
        nul = std::memchr (result.data() + have, 0, got);
        if (nul != nullptr)
        {
            const auto used = static_cast<std::size_t> (static_cast<const char*> (nul) - (result.data() + have));
            if (used + 1 < got)
                fseeko (file, -static_cast<off_t> (got - used - 1), SEEK_CUR);
            result.resize (have + used);
            break;
        }
        have += got;
        if (got < wanted)
        {
            result.resize (have);
            break;
        }
        if (have >= limit)
        {
            result.resize (limit - 1);
            break;
        }
    }

    if (result.capacity() - result.size() > 65536)
        result.shrink_to_fit();
    return result;
}

bool skipFileString (FILE* file, int maxBytes, const std::function<bool()>& cancelled)
{
    if (file == nullptr || maxBytes <= 0)
        return true;

    const auto limit = static_cast<std::size_t> (maxBytes);
    char block[16384];
    std::size_t passed = 0;
    while (passed < limit)
    {
        if (cancelled && cancelled())
            return false;
        const std::size_t wanted = std::min (sizeof (block), limit - passed);
        const std::size_t got = platform::readFile (block, 1, wanted, file);
        if (const void* nul = std::memchr (block, 0, got))
        {
            const auto used = static_cast<std::size_t> (static_cast<const char*> (nul) - block);
            if (used + 1 < got)
                fseeko (file, -static_cast<off_t> (got - used - 1), SEEK_CUR);
            return true;
        }
        passed += got;
        if (got < wanted)
            break;
    }
    return true;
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
