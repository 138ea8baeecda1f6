// The JSON lines of --json as python3's json module reads them, summed up
// for the tests: whether every line parses, the first and last events, and
// per drive whether its bytes ever went back within a phase.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/Commands.h"

namespace tarnwick::test {

// "lines N", "first EVENT", "last EVENT done=D failed=F aborted=A", "back
// N" (drive events whose bytes are below the drive's last in the same
// phase), then per device "final DEVICE PHASE" and "writing DEVICE N" (its
// events in the writing phase), sorted; "bad LINE" for a line that does not
// parse as one JSON object.
[[maybe_unused]] inline std::string EventsSeenByPython(const std::string& out) {
    const char* script = R"(
import json, sys
events, back, last, final, writing = [], 0, {}, {}, {}
for line in sys.stdin.read().split('\n')[:-1]:
    try:
        e = json.loads(line)
        assert isinstance(e, dict)
    except Exception:
        print('bad', line); continue
    events.append(e)
    if e.get('event') != 'drive': continue
    d, p = e['device'], e['phase']
    if (d, p) in last and e['bytes'] < last[(d, p)]: back += 1
    last[(d, p)] = e['bytes']
    final[d] = p
    if p == 'writing': writing[d] = writing.get(d, 0) + 1
print('lines', len(events))
if events:
    print('first', events[0].get('event'))
    z = events[-1]
    print('last', z.get('event'), 'done=%s failed=%s aborted=%s' % (z.get('done'), z.get('failed'), z.get('aborted')))
print('back', back)
for d in sorted(final): print('final', d, final[d])
for d in sorted(writing): print('writing', d, writing[d])
)";
    CommandResult result = Run({"python3", "-c", script}, out);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

}  // namespace tarnwick::test
