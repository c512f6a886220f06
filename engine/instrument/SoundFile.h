// Sample readers: RIFF WAVE files beside the instrument and sample blocks
// embedded in an instrument file. Both deliver interleaved frames (one sample
// per frame for mono, two for stereo) as 16-bit integers or 32-bit floats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Opens a file named by a UTF-8 engine path ("\" separators) for binary
// reading; nullptr on failure. Every sample and instrument file is opened here.
FILE* openFileUtf8 (const std::string& path);

// Number of WAVE files currently held open by MWaveFile objects in this
// process; the instrument closes idle ones when it grows too large.
int getOpenSampleFileCount();

// Size of an embedded sample block's header.
constexpr int embeddedHeaderSize = 24;

class MSoundFile
{
public:
    virtual ~MSoundFile() = default;

    // path: WAVE file; instrumentFile and position: embedded block.
    virtual bool open (const std::string& path, FILE* instrumentFile, std::int64_t position) = 0;
    virtual void ensureOpen() = 0;
    virtual void close() = 0;

    // Writes the sample as an embedded block (header, then every frame as i16
    // for format 2 or f32 for format 4). False when nothing was written.
    virtual bool writeRaw (FILE* out, int format);

    // Read from the current position; the result is the number of frames
    // delivered, fewer at the end of the sample. The destination holds
    // frames x channels samples.
    virtual std::uint64_t readInt16 (std::int16_t* destination, std::uint64_t frames) = 0;
    virtual std::uint64_t readFloat (float* destination, std::uint64_t frames) = 0;
    virtual void seekToFrame (std::uint64_t frame) = 0;

    virtual bool isOpen() const = 0;
    virtual std::int32_t getSampleRate() const = 0;
    virtual std::int32_t getNumChannels() const = 0;
    virtual std::uint64_t getNumFrames() const = 0;
    virtual std::uint64_t getStoredSize() const = 0;
    virtual std::int32_t getBytesPerSample() const = 0;
    virtual std::string getPath() const = 0;
    virtual std::string getShortName();
    virtual bool hasSamplerChunk() const = 0;
    virtual bool hasLoop() const = 0;
    virtual std::int64_t getLoopStart() const = 0;
    virtual std::int64_t getLoopEnd() const = 0;
    virtual std::uint8_t getRootNote() const = 0;

    // Names the stored sample for sharing its decoded frames within one load:
    // two sound files with the same non-empty identity read the same bytes.
    // Empty when the sample cannot be told apart from others.
    virtual std::string getIdentity() const { return {}; }

protected:
    std::string shortName;
};

// A RIFF WAVE file with integer PCM (8-bit unsigned, 16, 24 or 32-bit signed),
// mono or stereo. The file is held open only while reading; ensureOpen()
// reopens it by its path and parses the header again.
class MWaveFile : public MSoundFile
{
public:
    MWaveFile() = default;
    ~MWaveFile() override;
    MWaveFile (const MWaveFile&) = delete;
    MWaveFile& operator= (const MWaveFile&) = delete;

    // instrumentFile and position are not used.
    bool open (const std::string& path, FILE* instrumentFile = nullptr, std::int64_t position = 0) override;
    void ensureOpen() override;
    void close() override;

    std::uint64_t readInt16 (std::int16_t* destination, std::uint64_t frames) override;
    std::uint64_t readFloat (float* destination, std::uint64_t frames) override;
    void seekToFrame (std::uint64_t frame) override;

    bool isOpen() const override { return fileIsOpen; }
    std::int32_t getSampleRate() const override { return header.sampleRate; }
    std::int32_t getNumChannels() const override { return header.channels; }
    std::uint64_t getNumFrames() const override { return header.frameCount; }
    std::uint64_t getStoredSize() const override { return header.riffSize; }
    std::int32_t getBytesPerSample() const override { return header.bytesPerSample; }
    std::string getPath() const override { return path; }
    bool hasSamplerChunk() const override { return header.hasSamplerChunk; }
    bool hasLoop() const override { return header.hasLoop; }
    std::int64_t getLoopStart() const override { return header.loopStart; }
    std::int64_t getLoopEnd() const override { return header.loopEnd; }
    std::uint8_t getRootNote() const override { return header.rootNote; }
    std::string getIdentity() const override { return identity; }

    // What the header walk found; a failed walk leaves the previous values.
    struct Header
    {
        std::int64_t dataOffset = 0;   // file offset of the first data byte
        std::int32_t sampleRate = 44100;
        std::int32_t channels = 2;
        bool hasSamplerChunk = false;
        bool hasLoop = false;
        std::int32_t bytesPerSample = 0;
        std::int64_t loopStart = 0;
        std::int64_t loopEnd = 0;
        std::uint64_t bytesPerFrame = 0;
        std::uint64_t riffSize = 0;
        std::uint64_t frameCount = 0;
        std::uint8_t rootNote = 0;
    };

private:
    template <typename Sample>
    std::uint64_t read (Sample* destination, std::uint64_t frames);

    FILE* file = nullptr;
    bool fileIsOpen = false;
    Header header;
    std::string path;
    std::string identity;   // the opened file's device, inode, size and change time
};

// A sample block inside an instrument file: a 24-byte header (format 2 = i16
// or 4 = f32 samples, sample rate, channels, 4 padding bytes, i64 frame count)
// followed by the interleaved frames. The instrument file is not owned and
// stays open for as long as this object reads from it.
class MEmbeddedSoundFile : public MSoundFile
{
public:
    MEmbeddedSoundFile() = default;

    // path is not used.
    bool open (const std::string& path, FILE* instrumentFile, std::int64_t position) override;
    void ensureOpen() override {}
    void close() override {}

    std::uint64_t readInt16 (std::int16_t* destination, std::uint64_t frames) override;
    std::uint64_t readFloat (float* destination, std::uint64_t frames) override;
    void seekToFrame (std::uint64_t frame) override;

    bool isOpen() const override { return blockIsOpen; }
    std::int32_t getSampleRate() const override { return header.sampleRate; }
    std::int32_t getNumChannels() const override { return header.channels; }
    std::uint64_t getNumFrames() const override { return static_cast<std::uint64_t> (header.frameCount); }
    std::uint64_t getStoredSize() const override;
    std::int32_t getBytesPerSample() const override { return header.format; }
    std::string getPath() const override { return shortName; }
    bool hasSamplerChunk() const override { return false; }
    bool hasLoop() const override { return false; }
    std::int64_t getLoopStart() const override { return 0; }
    std::int64_t getLoopEnd() const override { return 0; }
    std::uint8_t getRootNote() const override { return 0; }
    std::string getIdentity() const override;

    struct Header
    {
        std::int32_t format = 0;       // bytes per sample: 2 (i16) or 4 (f32)
        std::int32_t sampleRate = 0;
        std::int32_t channels = 0;
        std::int64_t frameCount = 0;   // limited to the frames present in the file
    };

private:
    template <typename Sample>
    std::uint64_t read (Sample* destination, std::uint64_t frames);

    FILE* file = nullptr;
    std::int64_t blockPosition = 0;
    bool blockIsOpen = false;
    Header header;
};
