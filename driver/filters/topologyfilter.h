// "AA_Topology": the mixer side of the main filter pair. Its descriptor is
// built at start from the pair's capabilities and the family's feature and
// control switches, so the filter shows exactly the controls the device
// has; every control node is a mixer line whose first handler is the
// family's control of the same number.
#pragma once

#include "miniportfactories.h"


// The topology Init's builder (g_MiniportFactories.BuildTopologyFilter): the
// descriptor with its pins, nodes and connections, the pin map and the
// mixer lines; the record selector's inputs go to the miniport. On failure
// nothing of it is left.
NTSTATUS BuildTopologyDescriptor(CMiniportAA* owner, FilterDescription* description);

// Node property handlers. The request's major target is the miniport's
// topology interface; the instance's first dword is the channel (0 left,
// 1 right, -1 all).
NTSTATUS HandleVolumeProperty(PPCPROPERTY_REQUEST request);
NTSTATUS HandleBooleanProperty(PPCPROPERTY_REQUEST request);
NTSTATUS HandleMuxProperty(PPCPROPERTY_REQUEST request);
