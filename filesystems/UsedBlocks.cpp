#include "filesystems/UsedBlocks.h"

#include <algorithm>

namespace tarnwick {

void AddExtent(std::vector<ByteExtent>& extents, uint64_t offset, uint64_t length)
{
    if (length == 0)
        return;
    uint64_t end = offset + length;
    auto it = std::lower_bound(extents.begin(), extents.end(), offset,
                               [](const ByteExtent& e, uint64_t at) { return e.offset + e.length < at; });
    // `it` is the first extent that ends at or after `offset`: merge every
    // extent from there that begins at or before `end`.
    auto last = it;
    while (last != extents.end() && last->offset <= end) {
        offset = std::min(offset, last->offset);
        end = std::max(end, last->offset + last->length);
        ++last;
    }
    it = extents.erase(it, last);
    extents.insert(it, ByteExtent{offset, end - offset});
}

}  // namespace tarnwick
