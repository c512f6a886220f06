#include "tools/testkit/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace testkit
{
TempFolder::TempFolder (const std::string& prefix)
{
    const char* root = std::getenv ("TMPDIR");
    std::string pattern = (root != nullptr && *root != 0) ? root : "/tmp";
    if (pattern.back() != '/')
        pattern += '/';
    pattern += prefix + "-XXXXXX";
    if (::mkdtemp (pattern.data()) != nullptr)
        dir = pattern;
}

TempFolder::~TempFolder()
{
    if (dir.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all (dir, ignored);
}

std::string TempFolder::write (const std::string& name, const Bytes& bytes) const
{
    const std::string path = dir + "/" + name;
    return writeBytes (path, bytes) ? path : std::string();
}
} // namespace testkit
