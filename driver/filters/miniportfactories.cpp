#include "miniportfactories.h"

#include "mixerline.h"
#include "pinmap.h"

VOID FreeFilterDescription(FilterDescription* description) {
  if (description->Pins) delete description->Pins;
  if (description->Nodes) delete description->Nodes;
  if (description->MixerLines) delete description->MixerLines;
  for (PVOID block : description->Blocks) {
    if (block) ExFreePool(block);
  }
  if (description->Descriptor) ExFreePool(description->Descriptor);
  *description = FilterDescription{};
}
