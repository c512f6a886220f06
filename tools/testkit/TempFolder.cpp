/*
 * Creates a uniquely named folder under the system temp directory when constructed and removes it
 * with all its contents on destruction; when creation fails, dir stays empty, which the header's
 * isValid reports. On Windows it tries random names, elsewhere it lets mkdtemp pick one under
 * TMPDIR or /tmp.
 */
#include "tools/testkit/TempFolder.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <system_error>

namespace testkit
{
TempFolder::TempFolder (const std::string& prefix)
{
#ifdef _WIN32
    // No mkdtemp: a random name, and create_directory tells whether it was new.
    std::error_code error;
    const auto root = std::filesystem::temp_directory_path (error);
    if (error)
        return;
    std::random_device random;
    // create_directory returns false when the name already exists, so a collision just tries
    // another suffix; after 100 misses dir stays empty.
    for (int attempt = 0; attempt < 100 && dir.empty(); ++attempt)
    {
        char suffix[16];
        std::snprintf (suffix, sizeof suffix, "%08x", static_cast<unsigned> (random()));
        const auto candidate = root / (prefix + "-" + suffix);
        if (std::filesystem::create_directory (candidate, error))
            dir = candidate.string();
    }
#else
    const char* root = std::getenv ("TMPDIR");
    std::string pattern = (root != nullptr && *root != 0) ? root : "/tmp";
    // Ensures exactly one separator before the prefix, e.g. "/tmp" becomes "/tmp/".
    if (pattern.back() != '/')
        pattern += '/';
    pattern += prefix + "-XXXXXX";
    // mkdtemp rewrites the six X's in place, so pattern then holds the created folder's name.
    if (::mkdtemp (pattern.data()) != nullptr)
        dir = pattern;
#endif
}

TempFolder::~TempFolder()
{
    if (dir.empty())
        return;
    std::error_code ignored;
    // Errors are dropped so the destructor never throws.
    std::filesystem::remove_all (dir, ignored);
}

std::string TempFolder::write (const std::string& name, const Bytes& bytes) const
{
    const std::string path = dir + "/" + name;
    return writeBytes (path, bytes) ? path : std::string();
}
} // namespace testkit
