// The stream description that travels from the reader to the writer.
#pragma once

#include <cstdint>

// Four-character code of linear PCM (integer or floating-point samples).
inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

struct AudioStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
