/*
 * Holds the constant table of accepted speaker types and the search that turns a type code into
 * its row. The returned pointer refers to static read-only data, so it stays valid and is not
 * freed by the caller. A code without a row gives null, which the caller must check.
 */
#include "speakertypes.h"

namespace {

constexpr BOOLEAN T = TRUE, F = FALSE;
using Fold = SpeakerFold;
using Virt = SpeakerVirtualizer;

// Type, output channels, bass layout, LFE output, fold, virtualised fold,
// virtualiser, front pair. Type 2 reaches the output as 4.
constexpr SpeakerTypeRow kSpeakerTypes[] = {
    {kSpeakerTypeHeadphones, 2, 2, F, Fold::Stereo, Fold::SurroundPair, Virt::Headphone, T},
    {kSpeakerTypeMono, 2, 2, F, Fold::Stereo, Fold::Stereo, Virt::None, F},
    {kSpeakerTypeQuad, 4, 4, F, Fold::Quad, Fold::Quad, Virt::None, F},
    {kSpeakerTypeStereo, 2, 2, F, Fold::Stereo, Fold::SurroundPair, Virt::Stereo, T},
    {kSpeakerTypeSurround, 4, 4, F, Fold::Quad, Fold::Quad, Virt::None, F},
    {kSpeakerType51, 6, 5, T, Fold::SurroundPair, Fold::SurroundPair, Virt::None, F},
    {kSpeakerType71, 8, 7, T, Fold::None, Fold::None, Virt::None, F},
    {kSpeakerTypeSixChannel, 6, 4, T, Fold::QuadReplacement, Fold::QuadReplacement, Virt::None, F},
    {kSpeakerTypeSixChannelFrontFold, 6, 2, T, Fold::StereoReplacement, Fold::StereoReplacement, Virt::Stereo, F},
};

}  // namespace

const SpeakerTypeRow* FindSpeakerType(ULONG type) {
  // The codes have a gap (7 is followed by 19), so a row is matched by its Type and not indexed.
  // No code occurs twice, so row order carries no meaning.
  for (const SpeakerTypeRow& row : kSpeakerTypes) {
    if (row.Type == type) return &row;
  }
  return nullptr;
}
