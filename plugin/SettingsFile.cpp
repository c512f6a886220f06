#include "plugin/SettingsFile.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{
// JUCE's XML parser recurses once per nested element: it may not see a
// settings file that someone else wrote unchecked. Every nested element
// starts with a "<", so a file with few of them cannot nest deeply. This
// plug-in writes small XML files only; JUCE's binary formats are not read.
constexpr std::size_t largestSettingsFile = 1 << 20;
constexpr int mostSettingsTags = 256;

bool isSafeToParse (const std::string& bytes)
{
    if (bytes.size() >= 4 && (std::memcmp (bytes.data(), "PROP", 4) == 0 || std::memcmp (bytes.data(), "CPRP", 4) == 0))
        return false;
    return std::count (bytes.begin(), bytes.end(), '<') <= mostSettingsTags;
}

// The values as juce::PropertiesFile reads them from its XML format.
bool parseInto (const std::string& bytes, juce::StringPairArray& values)
{
    if (bytes.empty() || ! isSafeToParse (bytes))
        return false;
    const auto text = juce::String::createStringFromData (bytes.data(), static_cast<int> (bytes.size()));
    const auto document = juce::XmlDocument (text).getDocumentElementIfTagMatches ("PROPERTIES");
    if (document == nullptr)
        return false;

    for (auto* element : document->getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = element->getStringAttribute ("name");
        if (name.isEmpty())
            continue;
        auto* child = element->getFirstChildElement();
        values.set (name, child != nullptr ? child->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                                           : element->getStringAttribute ("val"));
    }
    return true;
}

std::string nativePath (const juce::File& file)
{
    return file == juce::File() ? std::string() : file.getFullPathName().toStdString();
}
} // namespace

CSettingsFile::CSettingsFile (const juce::File& target, const juce::PropertiesFile::Options& options,
                              const juce::File& previous)
    : juce::PropertySet (options.ignoreCaseOfKeyNames),
      file (target),
      millisecondsBeforeSaving (options.millisecondsBeforeSaving)
{
    std::string bytes;
    auto result = platform::readSmallFile (nativePath (file), largestSettingsFile, bytes);

    // Taken over as it stands: the copy is written from the bytes read here,
    // never by opening the earlier file again.
    if (result == platform::ReadResult::missing && previous != juce::File() && previous != file)
    {
        std::string earlier;
        if (platform::readSmallFile (nativePath (previous), largestSettingsFile, earlier) == platform::ReadResult::read
            && ! earlier.empty() && isSafeToParse (earlier) && file.getParentDirectory().createDirectory()
            && file.replaceWithData (earlier.data(), earlier.size()))
        {
            bytes = std::move (earlier);
            result = platform::ReadResult::read;
        }
    }

    if (result == platform::ReadResult::read)
    {
        juce::StringPairArray values (options.ignoreCaseOfKeyNames);
        if (parseInto (bytes, values))
        {
            const juce::ScopedLock lock (getLock());
            getAllProperties().addArray (values);
        }
    }
}

CSettingsFile::~CSettingsFile()
{
    stopTimer();
    saveIfNeeded();
}

bool CSettingsFile::needsToBeSaved() const
{
    const juce::ScopedLock lock (getLock());
    return needsWriting;
}

bool CSettingsFile::saveIfNeeded()
{
    return ! needsToBeSaved() || save();
}

bool CSettingsFile::save()
{
    const std::lock_guard<std::mutex> oneAtATime (saving);

    juce::StringArray keys, values;
    {
        const juce::ScopedLock lock (getLock());
        stopTimer();
        keys = getAllProperties().getAllKeys();
        values = getAllProperties().getAllValues();
        needsWriting = false;
    }

    // JUCE's format: a value that is itself XML is stored as an element.
    juce::XmlElement document ("PROPERTIES");
    for (int i = 0; i < keys.size(); ++i)
    {
        auto* element = document.createNewChildElement ("VALUE");
        element->setAttribute ("name", keys[i]);
        if (auto child = juce::parseXML (values[i]))
            element->addChildElement (child.release());
        else
            element->setAttribute ("val", values[i]);
    }

    // Written to a new file that then replaces the old one by name.
    if (file == juce::File() || file.isDirectory() || ! file.getParentDirectory().createDirectory()
        || ! document.writeTo (file, {}))
    {
        const juce::ScopedLock lock (getLock());
        needsWriting = true;
        return false;
    }
    return true;
}

void CSettingsFile::propertyChanged()
{
    // Called with getLock() held, which a save must not be written under:
    // even "at once" is left to the timer.
    needsWriting = true;
    if (millisecondsBeforeSaving >= 0)
        startTimer (std::max (1, millisecondsBeforeSaving));
}

void CSettingsFile::timerCallback()
{
    saveIfNeeded();
}
