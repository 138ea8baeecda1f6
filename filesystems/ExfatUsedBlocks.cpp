#include "filesystems/UsedBlocks.h"

namespace tarnwick {

UsedBlocks ReadExfatUsedBlocks(const VolumeRead&, uint64_t)
{
    return UsedBlocks{UsedBlocksOutcome::NotThisKind, {}, {}, {}};
}

}  // namespace tarnwick
