// The XML of a block map file, read with Qt's stream reader. Only the
// syntax and the fields are taken here; ReadBlockMap checks what they say.
// The header is free of Qt, so that the jobs stay so.
#pragma once

#include <string>

#include "image/BlockMap.h"

namespace tarnwick {

// Fills `map` from the text of a .bmap file: the version, the sizes and
// counts, the checksum type and the file's own checksum, and every Range
// ("A-B" or "A", its chksum attribute from 1.4 on, sha1 before) in file order,
// and whether <UnmappedBlocks> says the blocks left out are "free space".
// False with `error` (the element at fault, or the reader's own words and
// line) when the text is no block map.
bool ParseBlockMapXml(const std::string& text, BlockMap& map, std::string& error);

}  // namespace tarnwick
