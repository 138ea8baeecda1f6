#include "filesystems/UsedBlocks.h"

namespace tarnwick {

UsedBlocks ReadNtfsUsedBlocks(const VolumeRead&, uint64_t)
{
    return UsedBlocks{UsedBlocksOutcome::NotThisKind, {}, {}, {}};
}

}  // namespace tarnwick
